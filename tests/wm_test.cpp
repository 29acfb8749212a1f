// The window under a real window manager on an X display (the test command
// runs it with tests/under-window-manager.sh: openbox on a virtual display).
// Offscreen there is no frame, so only here does the frame's size count.
// Positions are asked of the X server itself, not taken from Qt's own idea
// of them.
#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>
#include <QTest>
#include <QWindow>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serial/ComPort.h"
#include "ui/ExceptionDisplay.h"
#include "ui/Unit1.h"
#include "update/UpdateCommand.h"

// Readable figures in failure messages.
void PrintTo(const QPoint& p, std::ostream* out) {
  *out << "(" << p.x() << ", " << p.y() << ")";
}

namespace kestrava::ui {
namespace {

constexpr int kWaitMs = 10000;

// A top-level window as the X server has it.
struct ServerView {
  QRect client;         // the window's own area, in root coordinates
  QRect outer;          // with the frame the window manager reports
  QSize desktop;        // the root window
  bool framed = false;  // the manager has reported its frame
};

class XServer {
 public:
  XServer() {
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
      connection_ = x11->connection();
    }
  }
  bool ok() const { return connection_ != nullptr; }

  ServerView View(xcb_window_t window) {
    ServerView view;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    view.desktop = QSize(screen->width_in_pixels, screen->height_in_pixels);
    auto* geometry =
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
    auto* origin = xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, window, screen->root, 0, 0), nullptr);
    if (geometry && origin) {
      view.client = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
    }
    std::free(geometry);
    std::free(origin);

    // _NET_FRAME_EXTENTS: left, right, top, bottom.
    const xcb_atom_t extents = Atom("_NET_FRAME_EXTENTS");
    auto* property = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, extents, XCB_ATOM_CARDINAL, 0, 4),
        nullptr);
    view.outer = view.client;
    if (property && xcb_get_property_value_length(property) == 16) {
      const auto* e = static_cast<const uint32_t*>(xcb_get_property_value(property));
      view.outer = view.client.adjusted(-static_cast<int>(e[0]), -static_cast<int>(e[2]),
                                        static_cast<int>(e[1]), static_cast<int>(e[3]));
      view.framed = true;
    }
    std::free(property);
    return view;
  }

 private:
  xcb_atom_t Atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t atom = XCB_ATOM_NONE;
    if (reply) atom = reply->atom;
    std::free(reply);
    return atom;
  }

  xcb_connection_t* connection_ = nullptr;
};

TEST(WindowManagerTest, WindowIsCentredWithItsFrame) {
  XServer server;
  ASSERT_TRUE(server.ok()) << "not on an X display";
  UpdateState state{std::make_unique<ComPort>()};
  TMainForm form(
      state, [](const PortSink&) {}, [] { return std::vector<std::string>(); });
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  const auto window = static_cast<xcb_window_t>(form.winId());

  // The manager puts its frame round the window after it is shown; the
  // window then moves to be centred with it.
  const auto centred = [&](const ServerView& v) {
    return v.framed && v.outer.topLeft() == CentredOrigin(v.desktop, v.outer.size());
  };
  (void)QTest::qWaitFor([&] { return centred(server.View(window)); }, kWaitMs);
  const ServerView view = server.View(window);
  ASSERT_TRUE(view.framed) << "no frame came: is a window manager running?";
  EXPECT_GT(view.client.top(), view.outer.top()) << "a title bar above the window";
  EXPECT_EQ(view.client.size(), QSize(456, 299));
  EXPECT_EQ(view.outer.topLeft(), CentredOrigin(view.desktop, view.outer.size()))
      << "desktop " << view.desktop.width() << "x" << view.desktop.height() << ", outer "
      << view.outer.width() << "x" << view.outer.height() << ", client at " << view.client.x()
      << "," << view.client.y();
  // Moved afterwards (by its client area: Qt's own idea of the frame may
  // lag), it stays where it was put.
  const QPoint moved = view.outer.topLeft() + QPoint(40, 30);
  form.windowHandle()->setPosition(view.client.topLeft() + QPoint(40, 30));
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return server.View(window).outer.topLeft() == moved; }, kWaitMs));
  QTest::qWait(300);
  EXPECT_EQ(server.View(window).outer.topLeft(), moved);
  JoinWorker(state);
}

}  // namespace
}  // namespace kestrava::ui

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qputenv("QT_QPA_PLATFORM", "xcb");
  kestrava::ui::Application app(argc, argv);
  return RUN_ALL_TESTS();
}
