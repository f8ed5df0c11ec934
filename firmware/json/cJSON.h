// The board's JSON writer: a small tree of items on the heap and a formatted
// printer. It only builds and prints; the firmware parses no JSON. Every
// allocation goes through `global_hooks`, so a test (or a future allocator)
// can account for the bytes the writer holds.
#pragma once

#include <stddef.h>

// Kind bits of `type`; only the low 8 bits select the kind when printing.
#define cJSON_Invalid (0)
#define cJSON_False (1 << 0)
#define cJSON_True (1 << 1)
#define cJSON_NULL (1 << 2)
#define cJSON_Number (1 << 3)
#define cJSON_String (1 << 4)
#define cJSON_Array (1 << 5)
#define cJSON_Object (1 << 6)
#define cJSON_Raw (1 << 7)
// Ownership flags: children and value text not owned / member name not owned.
#define cJSON_IsReference 256
#define cJSON_StringIsConst 512

typedef struct cJSON {
  struct cJSON* next;  // siblings; the first child's prev is the last child,
  struct cJSON* prev;  // the last child's next is null
  struct cJSON* child;
  int type;
  char* valuestring;
  int valueint;  // valuedouble truncated toward zero, saturated to the int range
  double valuedouble;
  char* string;  // member name inside an object
} cJSON;

// The allocator the writer uses; holds the C library's malloc, free and
// realloc unless replaced.
typedef struct {
  void* (*allocate)(size_t size);
  void (*deallocate)(void* pointer);
  void* (*reallocate)(void* pointer, size_t size);
} cJSON_Allocator;

extern cJSON_Allocator global_hooks;

cJSON* cJSON_CreateObject(void);
cJSON* cJSON_CreateNumber(double num);
cJSON* cJSON_CreateString(const char* string);

// Appends under a copy of `name`. The Add...ToObject helpers delete their new
// item when the insertion fails. cJSON_AddItemToObject returns 1 when the
// object took ownership of `item`, 0 when the caller still owns it.
cJSON* cJSON_AddNumberToObject(cJSON* object, const char* name, double number);
cJSON* cJSON_AddStringToObject(cJSON* object, const char* name, const char* string);
int cJSON_AddItemToObject(cJSON* object, const char* name, cJSON* item);

// Formatted text of the tree, NUL-terminated, or null when it cannot be
// allocated. Release it with global_hooks.deallocate.
char* cJSON_Print(const cJSON* item);

// Releases `item`, the siblings after it and everything they own.
void cJSON_Delete(cJSON* item);
