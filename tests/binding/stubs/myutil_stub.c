// Stand-in for the runtime-support library. Built once per entry point with
// STUB_OMIT_<name> defined, to show that a build lacking any one listed name
// is refused; built with nothing omitted as a complete stand-in.
#define STUB_API __attribute__((visibility("default")))

#ifndef STUB_OMIT_my_vsprintf
STUB_API int my_vsprintf(void) { return 0; }
#endif
#ifndef STUB_OMIT_my_fprintf
STUB_API int my_fprintf(void) { return 0; }
#endif
#ifndef STUB_OMIT_my_snprintf
STUB_API int my_snprintf(void) { return 0; }
#endif
#ifndef STUB_OMIT_my_fopen
STUB_API void *my_fopen(void) { return 0; }
#endif
#ifndef STUB_OMIT_my_ftell
STUB_API long my_ftell(void) { return 0; }
#endif
#ifndef STUB_OMIT_my_fread
STUB_API unsigned long my_fread(void) { return 0; }
#endif
#ifndef STUB_OMIT_my_fwrite
STUB_API unsigned long my_fwrite(void) { return 0; }
#endif
#ifndef STUB_OMIT_my_fseek
STUB_API int my_fseek(void) { return 0; }
#endif
#ifndef STUB_OMIT_my_fclose
STUB_API int my_fclose(void) { return 0; }
#endif
#ifndef STUB_OMIT_my_strtok
STUB_API char *my_strtok(void) { return 0; }
#endif
#ifndef STUB_OMIT_my_strtol
STUB_API long my_strtol(void) { return 0; }
#endif
#ifndef STUB_OMIT_my_strtod
STUB_API double my_strtod(void) { return 0; }
#endif
