/* Reading a tbsm_params record from a flat JSON object of numbers. */
#ifndef TBSM_PARAMS_FILE_H
#define TBSM_PARAMS_FILE_H

#include "tbsm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Field names of tbsm_params, in record order. */
extern const char *const tbsm_param_names[22];

/* Fills *params from the file at path.  Returns 0, or -1 with a one-line
 * message in err (a missing or unknown field, a value that is not a
 * number, an unreadable file). */
int tbsm_params_read(const char *path, tbsm_params *params, char *err, unsigned errlen);

#ifdef __cplusplus
}
#endif

#endif
