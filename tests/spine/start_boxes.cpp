/*
 * Polls by a timer in the event loop, so modal loops run it too; the captured window must outlive
 * the closer.
 */
#include "tests/spine/start_boxes.h"

#include <QApplication>
#include <QWidget>

#include "platform/win/wnd.h"

namespace spinetest {

StartBoxCloser::StartBoxCloser(const CWnd& mainWindow) {
    QObject::connect(&timer_, &QTimer::timeout, [&mainWindow] {
        QWidget* box = QApplication::activeModalWidget();
        if (box && box != mainWindow.Widget()) box->close();
    });
    timer_.start(200);
}

}  // namespace spinetest
