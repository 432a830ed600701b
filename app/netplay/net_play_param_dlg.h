// CNetPlayParamDlg: the live-play parameters of one car before its live
// play opens (channels, stream, frame rate, audio, the log and buffering
// options). The caller sets the inputs, runs it modally and reads Param
// back, after OK and after Cancel alike.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "linkproto/net_play_param.h"
#include "ui/sub_dialog.h"

enum NetPlayParamDlgId : int {
    IDC_NPP_INFO = 22000,
    IDC_NPP_ADDRESS = 22001,
    IDC_NPP_CHANNELS = 22002,
    IDC_NPP_CH1 = 22003,        // ..22018
    IDC_NPP_CH1_LABEL = 22019,  // ..22034
    IDC_NPP_BUFFERING = 22035,
    IDC_NPP_LOG = 22037,
    IDC_NPP_NO_AUDIO = 22039,
    IDC_NPP_AUDIO_ON = 22040,
    IDC_NPP_STREAM = 22043,
    IDC_NPP_FRAME_RATE = 22044,
    IDC_NPP_OK = 22045,
    IDC_NPP_CANCEL = 22046,
};

class CNetPlayParamDlg : public CSubDialog {
public:
    static constexpr UINT kTemplate = 2102;
    explicit CNetPlayParamDlg(CWnd* parent = nullptr);
    ~CNetPlayParamDlg() override;

    NetPlayParam Param{};
    std::u16string Address;   // "%d.%d.%d.%d"
    int32_t ChannelCount = 0;
    int32_t Restriction = 0;  // the car's channel byte
    int32_t LinkKind = 0;

    BOOL OnInitDialog() override;
    void OnOk();
    void OnCancelButton();
    // Rebuilds Param from the controls.
    void ReadControls();

    // The dialog running now (user-interface thread; null when none).
    static CNetPlayParamDlg* Running() { return running_.load(); }

protected:
    DECLARE_MESSAGE_MAP()

private:
    static std::atomic<CNetPlayParamDlg*> running_;
};

namespace qpnetplay {
// The list positions of a stored record and the record fields of chosen
// positions, as the dialog shows and reads them.
int StreamListPosition(uint8_t stream);
uint8_t StreamOfPosition(int position);
int FrameRateListPosition(uint8_t frameRate);
uint8_t FrameRateOfPosition(int position);
int32_t VideoModeOfRate(uint8_t frameRate);
}  // namespace qpnetplay
