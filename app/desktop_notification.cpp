/*
 * Sends desktop notifications through the freedesktop notification service on the session bus, and
 * runs a caller's callback when the user picks a notification's default action. The single
 * instance comes from Instance; its constructor subscribes to the service's ActionInvoked and
 * NotificationClosed signals. Show makes a blocking Notify call and, when a callback was given and
 * the ActionInvoked subscription succeeded, stores the callback under the id that the service
 * returned. ActionInvoked runs the stored callback and removes it, while NotificationClosed only
 * removes it, so each id holds at most one pending callback.
 */
#include "app/desktop_notification.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QVariantMap>

namespace kelvaro {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kActionKey = QStringLiteral("default");
// A service that never answers must not hold the window for long.
constexpr int kCallTimeoutMs = 2000;

}  // namespace

TDesktopNotifications &TDesktopNotifications::Instance() {
  // Parented to nothing and never freed: the bus connection outlives every window.
  static TDesktopNotifications *instance = new TDesktopNotifications;
  return *instance;
}

TDesktopNotifications::TDesktopNotifications() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // Only this subscription sets connected_. Without it no stored callback could ever run, so Show
  // stores none.
  connected_ = bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                           SLOT(ActionInvoked(uint, QString)));
  bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
              SLOT(NotificationClosed(uint, uint)));
}

bool TDesktopNotifications::Show(const QString &summary, const QString &body, const QString &actionText,
                                 const std::function<void()> &onAction) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("kelvaro"));
  // Actions are sent as key and label pairs. With no callback the list is empty, so the
  // notification offers no action.
  const QStringList actions = onAction ? QStringList{kActionKey, actionText} : QStringList{};
  // These are Notify's arguments in order: application name, id to replace (0 asks for a new
  // notification), an empty icon, summary, body, actions, hints, and an expiry of -1, which leaves
  // the timeout to the server.
  call << QCoreApplication::applicationName() << uint(0) << QString() << summary << body << actions << hints
       << int(-1);
  const QDBusReply<uint> reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
  if (!reply.isValid()) return false;
  if (onAction && connected_) actions_[reply.value()] = onAction;
  return true;
}

void TDesktopNotifications::ActionInvoked(uint id, const QString &actionKey) {
  const auto found = actions_.find(id);
  if (found == actions_.end() || actionKey != kActionKey) return;
  // The callback is copied and its entry erased before it runs. The map is therefore already up to
  // date if the callback itself calls Show.
  const std::function<void()> action = found->second;
  actions_.erase(found);
  action();
}

void TDesktopNotifications::NotificationClosed(uint id, uint) { actions_.erase(id); }

}  // namespace kelvaro
