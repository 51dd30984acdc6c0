// tarvo-gateway: parses the command line, builds the shared state and serves.
#include "main/serve.hpp"

// jemalloc's settings, read once at its start (MALLOC_CONF in the environment still overrides
// them; without jemalloc this is an unused variable). Freed pages go back to the system after its
// decay time (10 s) through jemalloc's own background thread: without it, an idle process never
// purges, and the memory of a burst of connections stayed resident after they had ended.
extern "C" {
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the name jemalloc reads
const char* malloc_conf = "background_thread:true";
}

int main(int argc, char** argv) { return tarvo::run(argc, argv); }
