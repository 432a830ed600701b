// The export driver: the player's extract callback completes the export
// plan at the first GOP of a range, feeds every GOP to the export library
// and reports progress and the end to the export-range dialog.
#pragma once

#include <string>

#include "exportlib/extract_param.h"
#include "platform/win/wintypes.h"

namespace qpexport {

// The process-wide export plan: filled by the dialog's START on the
// user-interface thread before the extraction starts, completed and used on
// the player's extract thread while it runs.
exportlib::ExtractParam& Plan();

// Installs the driver as the player's extract handler (idempotent).
void InstallExtractHandler();

// The dialog the reports go to (null: none; reports are then dropped).
void SetReportWindow(HWND wnd);

// Set by the operator's stop: the outputs of the range being stopped are
// removed instead of being kept as short files under their final names.
void DiscardOnStop(bool discard);

// The end report for a plan whose output name did not fit (wparam of
// WM_QP_EXPORT_STATE); the message box names the path.
constexpr int kStatePathTooLong = 5;
std::string LastTooLongPath();

// The callback itself (the player's extract thread).
int OnExtract(int kind, int value, const void* data, int length, const void* gopInfo);

}  // namespace qpexport
