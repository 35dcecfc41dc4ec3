// A library that needs libkvstubdep.so; reports which copy it was bound to.
#define STUB_API __attribute__((visibility("default")))

const char *kvstub_dependency_origin(void);

STUB_API const char *kvstub_dependent_origin(void) { return kvstub_dependency_origin(); }
