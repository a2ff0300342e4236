/*
 * Shows one desktop notification per call through libnotify. Show holds one lock from the set-up
 * check until the notification is released, so concurrent callers wait for each other.
 */
#include "platform/toast.h"

#include <libnotify/notify.h>

#include <mutex>

namespace platform::toast {
namespace {

std::mutex g_mutex;  // libnotify's global state is not guarded

}  // namespace

Result Show(std::string_view app_name, std::string_view title, std::string_view body) {
  std::lock_guard lock(g_mutex);
  if (!notify_is_initted() && !notify_init(std::string(app_name).c_str())) {
    return {false, "the notification library could not be set up"};
  }
  NotifyNotification* notification =
      notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
  if (!notification) return {false, "the notification could not be made"};
  GError* error = nullptr;
  Result result;
  result.shown = notify_notification_show(notification, &error);
  // The message belongs to `error`, so it is copied into the result before the error is freed.
  if (!result.shown) result.error = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  g_object_unref(G_OBJECT(notification));
  return result;
}

}  // namespace platform::toast
