/* The binary interface between a model library and its host: the records that the
 * init export's result points at, read in place by the host.
 *
 * Every field is a 32-bit integer, a binary32 value or a native pointer, with natural
 * alignment, little-endian. A group of variable length is a 32-bit count followed by
 * its rows (no terminating row); on a 64-bit target the rows of a group start at the
 * next pointer-aligned offset after the count. The model table and the port table have
 * a length that depends on the library, so their types are declared here only by name;
 * a host walks them by their counts. */
#ifndef BRENVIK_HOST_INTERFACE_H
#define BRENVIK_HOST_INTERFACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define SL_CALL __stdcall /* exported as slInit@0 */
#else
#define SL_CALL
#endif

typedef void (*SL_StepFunction)(void);

/* One row of the model table: one sub-model instance. */
typedef struct ModelEntry {
    int32_t modelId;      /* referred to by the internal signals of the port table */
    float period;         /* sample period of the instance, in seconds */
    SL_StepFunction step; /* one step of the instance */
    const char* name;     /* instance name */
} ModelEntry;

/* One row of the port table: an input port, an output port or an internal signal. */
typedef struct PortEntry {
    int32_t modelId;  /* 0 for a top-level port; the instance's modelId for an internal signal */
    int32_t blockId;  /* block inside that model */
    int32_t kind;     /* 1 in every row of this library */
    const char* name; /* port name; "<instance>/<block>" for an internal signal */
    float* address;   /* the binary32 value */
} PortEntry;

struct ModelTable; /* int32 count, then count ModelEntry rows */
struct PortTable;  /* three groups: inports, outports, signals; each int32 count, then PortEntry rows */

typedef struct TopTable {
    const uint8_t* version; /* 8 version bytes */
    const struct ModelTable* models;
    const struct PortTable* ports;
    void* topInfo; /* host block, 32 bytes, the host's own */
    void* smInfo;  /* host block, 72 bytes, the host's own */
} TopTable;

typedef const TopTable*(SL_CALL* SL_InitFunction)(void);

#ifdef __cplusplus
}
#endif

#endif
