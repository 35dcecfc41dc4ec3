// Stand-in for the picture scaler, exporting the names the binding resolves.
// STUB_MAJOR is the major version its version function reports.
#define STUB_API __attribute__((visibility("default")))

STUB_API unsigned swscale_version(void) { return (STUB_MAJOR << 16) | (1 << 8) | 100; }
STUB_API int sws_scale(void) { return 0; }
STUB_API void *sws_getContext(void) { return 0; }
STUB_API void sws_freeContext(void) {}
STUB_API void *sws_getCachedContext(void) { return 0; }
