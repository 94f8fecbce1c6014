#include "cli/run.h"

int main(int argc, char** argv) { return quorvin::cli::Main(argc, argv); }
