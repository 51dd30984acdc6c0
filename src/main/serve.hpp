#pragma once
// Start-up and serving: logger, command line, router, client, AppState, capture store,
// banner, bind on 127.0.0.1, serve. Returns the process exit status.

namespace tarvo {

int run(int argc, char** argv);

}  // namespace tarvo
