/* The header alone, as a C99 program sees it. */
#include "driver-capi/quorvandel.h"

int quorvandel_header_is_c99(void);
int quorvandel_header_is_c99(void) { return QUORVANDEL_OPEN_CREATE == 1u && QUORVANDEL_BLOB == 4; }
