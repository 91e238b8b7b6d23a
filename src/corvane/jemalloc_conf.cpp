// jemalloc's settings, built into the gateway wherever it links jemalloc (see
// CMakeLists.txt); MALLOC_CONF in the environment still overrides them.
#include <jemalloc/jemalloc.h>

// background_thread: freed pages are returned by jemalloc's own thread, so a
//   gateway whose workers sit idle after a peak still gives them back;
// dirty_decay_ms: about a second after they fall free rather than ten;
// muzzy_decay_ms:0: returned outright (MADV_DONTNEED), since lazily returned
//   pages (MADV_FREE) stay in the resident set until the system runs short;
// tcache_max: no thread caches 32 KiB copy buffers, which only the thread's
//   own next allocations would flush, and an idle worker makes none.
const char* malloc_conf =
    "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,tcache_max:16384";
