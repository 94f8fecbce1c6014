/*
 * Program entry: stop signals are caught before the run starts.
 */
#include "cli/run.h"

int main(int argc, char** argv) {
  // First, so that a stop during loading is still reported.
  quorvin::cli::CatchStopSignals();
  return quorvin::cli::Main(argc, argv);
}
