/* The checks of the C test programs: a failed one is printed and counted. */
#ifndef QUORVANDEL_TEST_CHECK_H
#define QUORVANDEL_TEST_CHECK_H

#include <stdio.h>

static int failures = 0;

#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

/* The program's exit status. */
static int finish(void) {
  if (failures) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("every check passed\n");
  return 0;
}

#endif
