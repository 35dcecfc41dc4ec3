// Runtime-support library: C-runtime style formatting, file and number
// parsing, loaded at run time beside the executables (lib/libmyutil.so).
#pragma once

#include <stdarg.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(MYUTIL_BUILDING)
// When the library itself is built, MYUTIL_BUILDING is defined before this header is included, so
// each function gets default visibility and stays exported even if the build hides symbols by
// default; for users of the header the macro is empty.
#define MYUTIL_API __attribute__((visibility("default")))
#else
#define MYUTIL_API
#endif

MYUTIL_API int my_vsprintf(char *buffer, const char *format, va_list args);
// The format attribute lets the compiler check the variadic arguments against the format string:
// parameter 2 (3 for my_snprintf) is the format and the checked arguments start at 3 (4).
MYUTIL_API int my_fprintf(FILE *file, const char *format, ...) __attribute__((format(printf, 2, 3)));
MYUTIL_API int my_snprintf(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
MYUTIL_API FILE *my_fopen(const char *fileName, const char *mode);
MYUTIL_API long my_ftell(FILE *file);
MYUTIL_API size_t my_fread(void *buffer, size_t size, size_t count, FILE *file);
MYUTIL_API size_t my_fwrite(const void *buffer, size_t size, size_t count, FILE *file);
MYUTIL_API int my_fseek(FILE *file, long offset, int origin);
MYUTIL_API int my_fclose(FILE *file);
// As with strtok, a null `text` continues from the position the last call left, and that position
// is one for the whole process, not one per thread.
MYUTIL_API char *my_strtok(char *text, const char *delimiters);
MYUTIL_API long my_strtol(const char *text, char **end, int base);
MYUTIL_API double my_strtod(const char *text, char **end);

#ifdef __cplusplus
}
#endif
