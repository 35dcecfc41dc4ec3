/* A video hook module for the tests. Built three ways: complete, without
   Process and without Configure. Every call is written to a shared log. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  uint8_t *data[4];
  int linesize[4];
} HookPicture;

static char call_log[8192];

static void append(const char *text) {
  size_t used = strlen(call_log);
  snprintf(call_log + used, sizeof call_log - used, "%s", text);
}

const char *HookCallLog(void) { return call_log; }
void HookResetLog(void) { call_log[0] = '\0'; }

#ifndef HOOK_NO_CONFIGURE
static int next_id = 1;

/* Logs "C<argc>" and each argument in brackets; the argument "fail" makes
   the configuration fail, "black" makes Process paint the luma plane black. */
int Configure(void **context, int argc, char *argv[]) {
  char text[64];
  int *id;
  int i;
  int black = 0;
  snprintf(text, sizeof text, "C%d", argc);
  append(text);
  for (i = 1; i < argc; ++i) {
    append("[");
    append(argv[i]);
    append("]");
  }
  append(";");
  if (argc > 1 && strcmp(argv[1], "fail") == 0) return 1;
  for (i = 1; i < argc; ++i) black |= strcmp(argv[i], "black") == 0;
  id = malloc(2 * sizeof *id);
  id[0] = next_id++;
  id[1] = black;
  *context = id;
  return 0;
}
#endif

#ifndef HOOK_NO_PROCESS
/* Logs "P<id>@<pts>" and adds one to the first byte of the picture. */
void Process(void *context, HookPicture *picture, int pix_fmt, int width, int height, int64_t pts) {
  char text[96];
  snprintf(text, sizeof text, "P%d@%lld/%d/%dx%d;", context ? *(int *)context : 0, (long long)pts, pix_fmt,
           width, height);
  append(text);
  picture->data[0][0] += 1;
  if (context && ((int *)context)[1]) {
    int y;
    for (y = 0; y < height; ++y) memset(picture->data[0] + (ptrdiff_t)y * picture->linesize[0], 16, (size_t)width);
  }
}
#endif

void Release(void *context) {
  char text[32];
  snprintf(text, sizeof text, "R%d;", context ? *(int *)context : 0);
  append(text);
  free(context);
}
