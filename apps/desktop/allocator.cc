// The desktop program's allocator settings. jemalloc reads this string
// from the program when it starts: a thread of its own hands pages freed
// by the program back to the system within about a second, so a burst of
// large reads leaves no heaps behind once the program is idle, and the
// threads that allocate never wait for that work.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
