/* A deliberately small reader for the bundled parameter files: one flat
 * JSON object whose members are the 22 fields of tbsm_params, each a number.
 * Nested values, strings and arrays are refused. */
#include "params_file.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Parses a parameter file in one pass over a stack buffer. Each name is looked up in this table,
   and its index says where the number goes in a local array and which seen flag to set. Only when
   all 22 flags are set is the array copied out, so a failed read leaves the caller's record
   untouched. The table's order must therefore match the record's field order. */
const char *const tbsm_param_names[22] = {
    "sigma1", "sigma2", "gamma2", "price_base", "kdag_base", "cap_a", "cap_b", "size_a",
    "size_b", "rho", "rho2", "x_decay", "x_vol", "price_slope", "kdag_weight", "w_cap",
    "w_spread", "q_1", "q_2", "w_tail", "tail_cap", "x"};

static const char *skip_ws(const char *s)
{
    while (isspace((unsigned char)*s))
        ++s;
    return s;
}

int tbsm_params_read(const char *path, tbsm_params *params, char *err, unsigned errlen)
{
    char text[8192];
    FILE *f = fopen(path, "r");
    if (f == NULL) {
        snprintf(err, errlen, "cannot read parameter file '%s'", path);
        return -1;
    }
    size_t len = fread(text, 1, sizeof text - 1, f);
    /* End of file is flagged only if the read came up short, so 8190 bytes is the longest file
       accepted; 8191 fills the request and is refused. */
    int too_long = !feof(f);
    fclose(f);
    if (too_long) {
        snprintf(err, errlen, "parameter file '%s' is too large", path);
        return -1;
    }
    text[len] = '\0';

    double values[22];
    int seen[22] = {0};
    const char *s = skip_ws(text);
    if (*s++ != '{') {
        snprintf(err, errlen, "%s: expected a JSON object", path);
        return -1;
    }
    for (;;) {
        s = skip_ws(s);
        if (*s == '}')
            break;
        if (*s++ != '"') {
            snprintf(err, errlen, "%s: expected a field name", path);
            return -1;
        }
        const char *name = s;
        while (*s && *s != '"')
            ++s;
        if (*s != '"') {
            snprintf(err, errlen, "%s: unterminated field name", path);
            return -1;
        }
        size_t nlen = (size_t)(s - name);
        ++s;
        int field = -1;
        /* Comparing lengths first keeps "rho" from matching "rho2". Names are compared as raw
           bytes, without decoding escapes. */
        for (int i = 0; i < 22; ++i)
            if (strlen(tbsm_param_names[i]) == nlen && strncmp(tbsm_param_names[i], name, nlen) == 0)
                field = i;
        if (field < 0) {
            snprintf(err, errlen, "%s: unknown field '%.*s'", path, (int)nlen, name);
            return -1;
        }
        s = skip_ws(s);
        if (*s++ != ':') {
            snprintf(err, errlen, "%s: expected ':' after '%s'", path, tbsm_param_names[field]);
            return -1;
        }
        s = skip_ws(s);
        char *end;
        values[field] = strtod(s, &end);
        if (end == s) {
            snprintf(err, errlen, "%s: field '%s' is not a number", path, tbsm_param_names[field]);
            return -1;
        }
        /* A repeated field passes, and its last value wins. */
        seen[field] = 1;
        s = skip_ws(end);
        if (*s == ',') {
            ++s;
            continue;
        }
        if (*s != '}') {
            snprintf(err, errlen, "%s: expected ',' or '}' after '%s'", path,
                     tbsm_param_names[field]);
            return -1;
        }
    }
    for (int i = 0; i < 22; ++i)
        if (!seen[i]) {
            snprintf(err, errlen, "%s: missing field '%s'", path, tbsm_param_names[i]);
            return -1;
        }
    /* Copies the array over the record as raw bytes, which relies on tbsm_params being laid out as
       22 consecutive doubles. */
    memcpy(params, values, sizeof values);
    return 0;
}
