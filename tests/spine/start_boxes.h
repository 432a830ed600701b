// The operator's OK to the boxes a start of the main window shows on a
// display (a server without push credentials greets with one), for tests
// and benchmarks that run the main window in their own process.
#pragma once

#include <QTimer>

class CWnd;

namespace spinetest {

// While it lives, closes every 200 ms the modal box in front, unless that
// is the main window's own widget (looked at each time: the window may not
// have one yet when this starts).
class StartBoxCloser {
public:
    explicit StartBoxCloser(const CWnd& mainWindow);

private:
    QTimer timer_;
};

}  // namespace spinetest
