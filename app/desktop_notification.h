// Desktop notifications through the freedesktop notification service on the
// session bus, with one action each.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <map>

namespace kelvaro {

class TDesktopNotifications : public QObject {
  Q_OBJECT
 public:
  static TDesktopNotifications &Instance();

  // Shows a notification whose one action runs `onAction` (on this thread).
  // False when there is no session bus or no service answered.
  bool Show(const QString &summary, const QString &body, const QString &actionText,
            const std::function<void()> &onAction);

 private slots:
  void ActionInvoked(uint id, const QString &actionKey);
  void NotificationClosed(uint id, uint reason);

 private:
  TDesktopNotifications();
  bool connected_ = false;
  std::map<uint, std::function<void()>> actions_;  // by notification id
};

}  // namespace kelvaro
