/*
 * Works out where a framed window's client area goes, and on X11 follows the frame property that
 * the window manager sets. The constructor looks up the property's atom and installs the watcher
 * as a native event filter. Each matching property event then makes the filter read the value
 * through Current and pass it to changed_. Builds without XCB get stubs with the same interface.
 */
#include "ui/FrameExtents.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QWidget>
#include <cstdlib>
#include <cstring>

#include "ui/Unit1.h"

#if defined(KESTRAVA_HAVE_XCB)
#include <xcb/xcb.h>
#endif

namespace kestrava::ui {

// For a 1024x768 desktop, a 456x299 client and a frame of left 1, right 1, top 20, bottom 5, the
// outer size is 458x324. Its origin is (283, 222), so the client goes to (284, 242).
QPoint CentredClientOrigin(QSize desktop, QSize client, FrameExtents frame) {
  const QSize outer(client.width() + frame.left + frame.right,
                    client.height() + frame.top + frame.bottom);
  return CentredOrigin(desktop, outer) + QPoint(frame.left, frame.top);
}

#if defined(KESTRAVA_HAVE_XCB)

namespace {

xcb_connection_t* Connection(void* connection) {
  return static_cast<xcb_connection_t*>(connection);
}

}  // namespace

FrameExtentsWatcher::FrameExtentsWatcher(QWidget& window, std::function<void(FrameExtents)> changed)
    : changed_(std::move(changed)) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return;
  connection_ = x11->connection();
  window_id_ = static_cast<xcb_window_t>(window.winId());
  static constexpr char kName[] = "_NET_FRAME_EXTENTS";
  // The 0 has the server create the atom if nobody has yet, so a manager that starts later shares
  // the same id.
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      Connection(connection_), xcb_intern_atom(Connection(connection_), 0, sizeof kName - 1, kName),
      nullptr);
  if (reply != nullptr) atom_ = reply->atom;
  std::free(reply);
  if (atom_ == XCB_ATOM_NONE) {
    // A null connection_ also means that no filter was installed: the destructor then removes
    // nothing and Current returns nothing.
    connection_ = nullptr;
    return;
  }
  QCoreApplication::instance()->installNativeEventFilter(this);
}

FrameExtentsWatcher::~FrameExtentsWatcher() {
  if (connection_ != nullptr) QCoreApplication::instance()->removeNativeEventFilter(this);
}

std::optional<FrameExtents> FrameExtentsWatcher::Current() const {
  if (connection_ == nullptr) return std::nullopt;
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      Connection(connection_),
      xcb_get_property(Connection(connection_), 0, window_id_, atom_, XCB_ATOM_CARDINAL, 0, 4),
      nullptr);
  std::optional<FrameExtents> extents;
  // Four 32-bit values make 16 bytes. A property that is not set fails this test and gives an
  // empty result.
  if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) == 16) {
    // left, right, top, bottom
    const auto* value = static_cast<const uint32_t*>(xcb_get_property_value(reply));
    extents = FrameExtents{static_cast<int>(value[0]), static_cast<int>(value[1]),
                           static_cast<int>(value[2]), static_cast<int>(value[3])};
  }
  std::free(reply);
  return extents;
}

bool FrameExtentsWatcher::nativeEventFilter(const QByteArray& eventType, void* message,
                                            qintptr* /*result*/) {
  if (eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit only marks an event sent by another client, so it is masked off before the
  // comparison.
  if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
  const auto* notify = static_cast<const xcb_property_notify_event_t*>(message);
  if (notify->window != window_id_ || notify->atom != atom_) return false;
  // The event carries no value, so the property is read again. Its deletion raises the same event,
  // but Current is then empty and changed_ is not called.
  if (const std::optional<FrameExtents> extents = Current()) changed_(*extents);
  return false;  // Qt sees it too
}

#else  // no X11: the watcher never tells anything

FrameExtentsWatcher::FrameExtentsWatcher(QWidget& /*window*/,
                                         std::function<void(FrameExtents)> changed)
    : changed_(std::move(changed)) {}
FrameExtentsWatcher::~FrameExtentsWatcher() = default;
std::optional<FrameExtents> FrameExtentsWatcher::Current() const {
  return std::nullopt;
}
bool FrameExtentsWatcher::nativeEventFilter(const QByteArray&, void*, qintptr*) {
  return false;
}

#endif

}  // namespace kestrava::ui
