/* The tray plugin's interface: the agent opens pemrox-tray.so with dlopen and calls these. */
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct pemrox_tray_item {
  const char* label;
  void (*activate)(void* data);
  void* data;
};

struct pemrox_tray_desc {
  const char* name;      /* the indicator's id */
  const char* icon_path; /* an absolute path to the image */
  const struct pemrox_tray_item* items;
  int item_count;
  char* error; /* filled with the reason when the icon cannot be shown */
  size_t error_size;
};

/* Shows the icon and runs its menu until pemrox_tray_stop(); 0 then, -1 with `error` filled when
 * the icon could not be shown. */
int pemrox_tray_run(const struct pemrox_tray_desc* desc);
void pemrox_tray_stop(void);

#ifdef __cplusplus
}
#endif
