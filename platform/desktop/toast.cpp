/*
 * Sends toasts through libnotify, with one mutex held for the whole of each call. Show gives 0
 * until Initialize has set the library up. That setup stays even when no service answered, so a
 * later Show still tries.
 */
#include "platform/desktop/toast.h"

#include <libnotify/notify.h>

#include <mutex>
#include <string>

namespace platform::toast {
namespace {

std::mutex g_mutex;  // libnotify's global state is not guarded

}  // namespace

bool Initialize(std::string_view app_name) {
  std::lock_guard lock(g_mutex);
  if (!notify_is_initted() && !notify_init(std::string(app_name).c_str())) return false;
  // notify_init does not reach the service; this does.
  char* name = nullptr;
  char* vendor = nullptr;
  char* version = nullptr;
  char* spec_version = nullptr;
  const bool answered = notify_get_server_info(&name, &vendor, &version, &spec_version);
  // The four strings start as null because a failed query may leave them unset, and g_free does
  // nothing for null.
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(spec_version);
  return answered;
}

uint32_t Show(std::string_view title, std::string_view body) {
  std::lock_guard lock(g_mutex);
  if (!notify_is_initted()) return 0;
  NotifyNotification* notification =
      notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
  if (!notification) return 0;
  notify_notification_set_timeout(notification, kLongDurationMs);
  gint id = 0;
  // The service assigns the id while showing, so it is read only after success; otherwise it stays
  // 0.
  if (notify_notification_show(notification, nullptr)) g_object_get(G_OBJECT(notification), "id", &id, nullptr);
  g_object_unref(G_OBJECT(notification));
  return id > 0 ? static_cast<uint32_t>(id) : 0;
}

}  // namespace platform::toast
