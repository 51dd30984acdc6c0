// tarvo-gateway: parses the command line, builds the shared state and serves.
#include "main/serve.hpp"

int main(int argc, char** argv) { return tarvo::run(argc, argv); }
