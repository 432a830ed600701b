/*
 * Fills a modal form from Param and the caller's other inputs, and builds a fresh Param from the
 * controls when either button is pressed. The small functions of qpnetplay translate between
 * stored values and list positions, so their numbers and the order in which OnInitDialog adds the
 * list strings must be changed together. Controls that are shown disabled are still read back,
 * which carries their values through unchanged.
 */
#include "app/netplay/net_play_param_dlg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/text.h"

std::atomic<CNetPlayParamDlg*> CNetPlayParamDlg::running_{nullptr};

BEGIN_MESSAGE_MAP(CNetPlayParamDlg, CSubDialog)
    ON_BN_CLICKED(IDC_NPP_OK, OnOk)
    ON_BN_CLICKED(IDC_NPP_CANCEL, OnCancelButton)
END_MESSAGE_MAP()

namespace qpnetplay {

// Stored 4 is shown at position 2 ("MAIN"); 0 and 1 are their own positions. A stored 2 lands
// there too and is read back as 4.
int StreamListPosition(uint8_t stream) { return stream == 4 ? 2 : stream; }
uint8_t StreamOfPosition(int position) {
    // A list with no selection reports -1, which is read as stream 0.
    if (position < 0) return 0;
    return position == 2 ? 4 : static_cast<uint8_t>(position);
}
// Rates 0 to 15 are their own positions, and 20, 25 and 30 follow at 16 to 18. Any other rate is
// shown as 30: a stored 18 goes to position 18 and is read back as 30.
int FrameRateListPosition(uint8_t frameRate) {
    if (frameRate < 16) return frameRate;
    if (frameRate == 20) return 16;
    if (frameRate == 25) return 17;
    return 18;
}
uint8_t FrameRateOfPosition(int position) {
    switch (position) {
    case 16: return 20;
    case 17: return 25;
    case 18: return 30;
    // No selection (-1) or a position beyond the list gives 0, which the list shows as "No video".
    default: return position >= 0 && position < 16 ? static_cast<uint8_t>(position) : 0;
    }
}
// Rate 0 gives mode 0, rate 1 gives 2 and any higher rate gives 1.
int32_t VideoModeOfRate(uint8_t frameRate) { return frameRate == 0 ? 0 : frameRate == 1 ? 2 : 1; }

}  // namespace qpnetplay

CNetPlayParamDlg::CNetPlayParamDlg(CWnd* parent) : CSubDialog(kTemplate) { m_pParentWnd = parent; }

CNetPlayParamDlg::~CNetPlayParamDlg() {
    CNetPlayParamDlg* self = this;
    // Clears the pointer only if it still names this dialog; one that registered itself later
    // stays.
    running_.compare_exchange_strong(self, nullptr);
}

BOOL CNetPlayParamDlg::OnInitDialog() {
    CSubDialog::OnInitDialog();
    running_ = this;
    char info[96];
    const std::string address = platform::U16ToUtf8(Address);
    std::snprintf(info, sizeof info, "Dvr ip:%s, channel num:%d", address.c_str(), ChannelCount);
    SetDlgItemText(IDC_NPP_INFO, platform::Utf8ToU16(info));
    SetDlgItemText(IDC_NPP_ADDRESS, Address);
    SetDlgItemInt(IDC_NPP_CHANNELS, ChannelCount, TRUE);

    if (auto* stream = static_cast<CComboBox*>(GetDlgItem(IDC_NPP_STREAM))) {
        for (const char16_t* s : {u"QCIF", u"CIF", u"MAIN"}) stream->AddString(s);
        stream->SetCurSel(qpnetplay::StreamListPosition(Param.Stream));
    }
    if (auto* rate = static_cast<CComboBox*>(GetDlgItem(IDC_NPP_FRAME_RATE))) {
        rate->AddString(u"No video");
        // With "No video" at position 0, each of these rates sits at its own number, and "20" then
        // falls on 16 as FrameRateListPosition expects.
        for (int r = 1; r <= 15; ++r) rate->AddString(platform::Utf8ToU16(std::to_string(r)).c_str());
        for (const char16_t* s : {u"20", u"25", u"30"}) rate->AddString(s);
        rate->SetCurSel(qpnetplay::FrameRateListPosition(Param.FrameRate));
    }
    // Any mode other than 1 selects no audio.
    const int audioId = Param.AudioMode == 1 ? IDC_NPP_AUDIO_ON : IDC_NPP_NO_AUDIO;
    CheckRadioButton(IDC_NPP_NO_AUDIO, IDC_NPP_AUDIO_ON, audioId);

    // All sixteen pairs are disabled first, then the loop below enables those the car has. For i =
    // 15 the ids are 22018 and 22034, the ends of the two id ranges.
    for (int i = 0; i < 16; ++i) {
        if (CWnd* box = GetDlgItem(IDC_NPP_CH1 + i)) box->EnableWindow(FALSE);
        if (CWnd* label = GetDlgItem(IDC_NPP_CH1_LABEL + i)) label->EnableWindow(FALSE);
    }
    // Kept within 0 to 16, as there are only sixteen boxes.
    const int channels = ChannelCount < 0 ? 0 : ChannelCount > 16 ? 16 : ChannelCount;
    const bool readOnly = Restriction != 0 && LinkKind > 0;
    for (int i = 0; i < channels; ++i) {
        // Bit i belongs to box i + 1, so mask 5 checks boxes 1 and 3. Bits beyond the channel
        // count are not shown and so are lost when the controls are read.
        if (Param.ChannelMask & (1u << i)) CheckDlgButton(IDC_NPP_CH1 + i, BST_CHECKED);
        if (!readOnly) {
            if (CWnd* box = GetDlgItem(IDC_NPP_CH1 + i)) box->EnableWindow(TRUE);
            if (CWnd* label = GetDlgItem(IDC_NPP_CH1_LABEL + i)) label->EnableWindow(TRUE);
        }
    }
    if (readOnly) {
        // The car's link allows only what it has: its channels and options
        // are shown, not changed (the audio choice stays as it is).
        if (CWnd* radio = GetDlgItem(audioId)) radio->EnableWindow(FALSE);
        for (int id : {IDC_NPP_LOG, IDC_NPP_BUFFERING, IDC_NPP_STREAM, IDC_NPP_FRAME_RATE})
            if (CWnd* w = GetDlgItem(id)) w->EnableWindow(FALSE);
    }
    CheckDlgButton(IDC_NPP_LOG, Param.LogFlag ? BST_CHECKED : BST_UNCHECKED);
    // Starts unchecked whatever Param.Buffering holds.
    CheckDlgButton(IDC_NPP_BUFFERING, BST_UNCHECKED);
    return TRUE;
}

// Works on a zeroed record and assigns it whole at the end, so nothing of the former Param
// remains. The ChannelCount input limits which boxes are read, while the record's own count comes
// from the text field.
void CNetPlayParamDlg::ReadControls() {
    NetPlayParam p{};
    const int channels = ChannelCount < 0 ? 0 : ChannelCount > 16 ? 16 : ChannelCount;
    for (int i = 0; i < channels; ++i)
        if (IsDlgButtonChecked(IDC_NPP_CH1 + i) == BST_CHECKED) p.ChannelMask |= 1u << i;
    p.LogFlag = IsDlgButtonChecked(IDC_NPP_LOG) == BST_CHECKED ? 1 : 0;
    p.Buffering = IsDlgButtonChecked(IDC_NPP_BUFFERING) == BST_CHECKED ? 1 : 0;
    p.SecondFlag = 0;
    int streamPos = -1, ratePos = -1;
    if (auto* stream = static_cast<CComboBox*>(GetDlgItem(IDC_NPP_STREAM))) streamPos = stream->GetCurSel();
    if (auto* rate = static_cast<CComboBox*>(GetDlgItem(IDC_NPP_FRAME_RATE))) ratePos = rate->GetCurSel();
    p.Stream = qpnetplay::StreamOfPosition(streamPos);
    p.FrameRate = qpnetplay::FrameRateOfPosition(ratePos);
    p.VideoMode = qpnetplay::VideoModeOfRate(p.FrameRate);
    p.AudioMode = IsDlgButtonChecked(IDC_NPP_AUDIO_ON) == BST_CHECKED ? 1 : 0;
    p.ClientKind = 1;
    std::u16string address;
    GetDlgItemText(IDC_NPP_ADDRESS, address);
    // The field holds 31 bytes: a longer address is not cut into another
    // host's name; it is left empty, which the player refuses.
    const std::string utf8 = platform::U16ToUtf8(address);
    // The record was zeroed, so the copied address is followed by a terminating zero.
    if (utf8.size() < sizeof p.DvrAddress) std::memcpy(p.DvrAddress, utf8.data(), utf8.size());
    std::u16string count;
    GetDlgItemText(IDC_NPP_CHANNELS, count);
    // Text that does not begin with a number gives 0.
    p.ChannelCount = std::atoi(platform::U16ToUtf8(count).c_str());
    Param = p;
}

void CNetPlayParamDlg::OnOk() {
    ReadControls();
    EndDialog(IDOK);
}

// Differs from OnOk only in the result code; the controls must be read before the dialog ends.
void CNetPlayParamDlg::OnCancelButton() {
    ReadControls();
    EndDialog(IDCANCEL);
}
