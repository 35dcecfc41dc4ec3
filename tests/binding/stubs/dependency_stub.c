// A library that another stub needs by its soname. Two copies exist: one
// beside the library that needs it, one in the folder named by that
// library's run path; STUB_ORIGIN tells them apart.
#define STUB_API __attribute__((visibility("default")))

STUB_API const char *kvstub_dependency_origin(void) { return STUB_ORIGIN; }
