// Loaded into the real binary by bench/sync_bench (LD_PRELOAD): every flush
// to disk returns at once without flushing, so that the same binary can be
// timed with and without the flushes that make its results durable.
#include <unistd.h>

extern "C" {
int fsync(int) { return 0; }
int fdatasync(int) { return 0; }
int syncfs(int) { return 0; }
void sync(void) {}
}
