// The frame a window manager draws round a top-level window, as the manager
// itself announces it. Qt learns a frame's size by looking at the windows the
// manager wrapped round ours, at moments of its own choosing: right after a
// window is shown it may still see no frame, or a manager's half-built one.
// The manager's own word (_NET_FRAME_EXTENTS on X11) comes once the frame is
// settled.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QPoint>
#include <QSize>
#include <functional>
#include <optional>

class QWidget;

namespace kestrava::ui {

struct FrameExtents {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
};

// Where the client area of a `client`-sized window goes so that the window
// with its `frame` is centred on a `desktop` (CentredOrigin of the outer
// size, each coordinate never below 0), the frame's left and top added.
QPoint CentredClientOrigin(QSize desktop, QSize client, FrameExtents frame);

// Tells `changed` each time the window manager announces the frame of
// `window`, a shown top-level widget. Only on X11 under a manager that
// announces frames; elsewhere it never calls. Watches from construction to
// destruction, on the window's thread.
class FrameExtentsWatcher : public QAbstractNativeEventFilter {
 public:
  FrameExtentsWatcher(QWidget& window, std::function<void(FrameExtents)> changed);
  ~FrameExtentsWatcher() override;
  FrameExtentsWatcher(const FrameExtentsWatcher&) = delete;
  FrameExtentsWatcher& operator=(const FrameExtentsWatcher&) = delete;

  // The frame as announced now, if it is.
  std::optional<FrameExtents> Current() const;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  std::function<void(FrameExtents)> changed_;
  void* connection_ = nullptr;  // the X connection, or null when not on X11
  unsigned window_id_ = 0;
  unsigned atom_ = 0;  // _NET_FRAME_EXTENTS
};

}  // namespace kestrava::ui
