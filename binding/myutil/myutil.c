#define MYUTIL_BUILDING 1
#include "myutil.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

int my_vsprintf(char *buffer, const char *format, va_list args) { return vsprintf(buffer, format, args); }

int my_fprintf(FILE *file, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int written = vfprintf(file, format, args);
  va_end(args);
  return written;
}

int my_snprintf(char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int written = vsnprintf(buffer, size, format, args);
  va_end(args);
  return written;
}

FILE *my_fopen(const char *fileName, const char *mode) { return fopen(fileName, mode); }
long my_ftell(FILE *file) { return ftell(file); }
size_t my_fread(void *buffer, size_t size, size_t count, FILE *file) { return fread(buffer, size, count, file); }
size_t my_fwrite(const void *buffer, size_t size, size_t count, FILE *file) { return fwrite(buffer, size, count, file); }
int my_fseek(FILE *file, long offset, int origin) { return fseek(file, offset, origin); }
int my_fclose(FILE *file) { return fclose(file); }

// strtok keeps one position for the whole process, as callers expect; the
// lock keeps two threads tokenising at once from corrupting it (each still
// gets a consistent token, never a torn pointer).
static pthread_mutex_t strtok_lock = PTHREAD_MUTEX_INITIALIZER;
static char *strtok_position;

char *my_strtok(char *text, const char *delimiters) {
  pthread_mutex_lock(&strtok_lock);
  // Read and written here, not inside the C library, so that a thread
  // checker sees every access to the shared position.
  char *position = strtok_position;
  char *token = strtok_r(text, delimiters, &position);
  strtok_position = position;
  pthread_mutex_unlock(&strtok_lock);
  return token;
}

long my_strtol(const char *text, char **end, int base) { return strtol(text, end, base); }
double my_strtod(const char *text, char **end) { return strtod(text, end); }
