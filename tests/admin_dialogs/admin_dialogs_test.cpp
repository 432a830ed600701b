// The administration dialogs as an operator uses them: the main window of
// this process runs as a server, simulated DVRs log in on loopback, and
// each check opens a dialog through the window's own command or car-list
// message, works its controls and looks at what reached the files, the
// stores and the simulators.
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QWidget>
#include <QTimer>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/win/wnd.h"

#include "app/admin_dialogs/admin_dialogs.h"
#include "app/app_box.h"
#include "appcore/app_config.h"
#include "app/events/car_list.h"
#include "app/library_table.h"
#include "app/main_dlg.h"
#include "appcore/user_messages.h"
#include "fleet/event_log.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "program_folder.h"
#include "talkback/dvr_receiver.h"
#include "tests/admin_dialogs/with_dialog.h"
#include "tools/sim/dvr_sim.h"

using namespace spinetest;
namespace fs = std::filesystem;

namespace {

// Milliseconds. It is the limit a wait gets when its caller names none; waits that may need
// several rounds of asking pass more, such as 60000.
constexpr int kWait = 20000;

// The wait pumps messages, because the window and dialogs under test live on this same thread and
// would stand still in a plain sleep. The condition is called repeatedly and may act as well as
// look: some callers log in again or post a request from inside it. Callers that drop the result
// leave it to a later expectation to fail.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = kWait) {
    return qpwin::PumpUntil(done, uint32_t(timeoutMs));
}

using admintest::WithDialog;

// Sent rather than posted, so the button's handler has finished when this returns and the next
// line can look at its effect. A handler that opens a modal dialog therefore holds this call until
// that dialog has closed, which the nested dialogs in CheckAccounts build on.
void Click(CWnd& dlg, int id) { dlg.SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }

// A key pressed in a control of a dialog, as the dialog's message loop
// hands it over; true when the dialog took it.
bool PressKey(CDialog& dlg, CWnd& control, UINT key) {
    // The message below is built by hand and names the control as its target, so focus is moved
    // there too, as it would be for a real key press.
    control.SetFocus();
    MSG m{};
    m.hwnd = control.GetSafeHwnd();
    m.message = WM_KEYDOWN;
    m.wParam = key;
    // The key goes only through the dialog's filter and is not dispatched afterwards, so a false
    // result means that nothing at all happened to it.
    return dlg.PreTranslateMessage(&m) != 0;
}

// Replaces what the file held. Binary mode keeps the \r\n of the ini texts as given, and the
// temporary stream closes at the end of its statement, so a reader sees the complete text as soon
// as this returns.
void WriteText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Compares whole lines and searches the log from its beginning, so a box from an earlier check
// counts too. A text that can come up more than once has to be counted before and after instead,
// as the output checks do.
bool BoxShown(const ProgramFolder& f, const std::string& text) {
    for (const auto& l : ReadLines(f.boxLog))
        if (l == text) return true;
    return false;
}

// Looks the entry up by command id, not by position, so the result does not depend on where the
// menu places it.
std::u16string MenuText(CMenu& menu, UINT id) {
    std::u16string s;
    menu.GetMenuString(id, s, MF_BYCOMMAND);
    return s;
}

// Finds a car that is online: a row whose State is 0 stays in the list but is passed over. On
// success out receives a copy of the row, whose Key the car messages carry; on failure out is left
// as it was.
bool CarRow(CQuorvelPlayerDlg& dlg, const std::string& id, CarListItem& out) {
    for (const CarListItem& row : CopyCarRows(dlg.CarListPanel()))
        if (platform::U16ToUtf8(row.Name) == id && row.State != 0) {
            out = row;
            return true;
        }
    return false;
}

// What the checks share: the folders and log paths of this run, and the folder in which the main
// simulator stores the files uploaded to it.
struct Fixture {
    ProgramFolder f;
    std::string uploads;
};

// ---- the checks, each inside the running main window ------------------------------

void CheckAbout(CQuorvelPlayerDlg& dlg) {
    // Collected outside the callback, because the dialog and its controls are gone by the time the
    // text is examined.
    std::u16string text;
    // The send returns only after the second callback has closed the dialog. A failed ASSERT
    // leaves just this check; the ones after it still run.
    ASSERT_TRUE(WithDialog<CDialogAbout>([&] { dlg.SendMessage(WM_COMMAND, ID_CMD_ABOUT, 0); },
                                         [&](CDialogAbout& d) {
                                             d.GetDlgItemText(28000, text);
                                             d.CloseDialog();
                                         }));
    const std::string t = platform::U16ToUtf8(text);
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test that leaves the rest of the version line open.
    EXPECT_EQ(t.rfind("QuorvelPlayer Server 5.10 ", 0), 0u) << t;
    EXPECT_NE(t.find("\nNETWORK VERSION\n"), std::string::npos);
    // Each library must head its own paragraph, hence the two line breaks. Two of the entries also
    // pin a version, the others just the name.
    for (const char* lib : {"\n\nCadrillo.dll version ", "\n\nHalcyra.dll version 5.9 ", "\n\nVistrel.dll version ",
                            "\n\nSonvari.dll version Sonvari 1.0.0 "})
        EXPECT_NE(t.find(lib), std::string::npos) << lib << " in " << t;
}

void CheckLanguageSwitch(CQuorvelPlayerDlg& dlg, const Fixture& x) {
    WriteText(x.f.folder + "/config/lang/de.lang",
              "Language=Deutsch\nID_MENU_OPENFILE=Datei oeffnen\nIDS_STRING225=Halt\n");
    // Valid in content but with the extension in capitals, to show that the match on .lang heeds
    // case.
    WriteText(x.f.folder + "/config/lang/capital.LANG", "Language=Capital\n");
    EXPECT_EQ(MenuText(dlg.MainMenu(), ID_CMD_OPENFILE), u"Open File");
    std::vector<std::u16string> entries;
    ASSERT_TRUE(WithDialog<CDialogOtherSetting>([&] { dlg.SendMessage(WM_COMMAND, ID_CMD_OTHER, 0); },
                                                [&](CDialogOtherSetting& d) {
                                                    entries = d.languageFiles;
                                                    CComboBox combo;
                                                    // The combo object only borrows the dialog's
                                                    // control. The handle is taken out again before the
                                                    // object is destroyed, so that the window stays the
                                                    // dialog's own to destroy.
                                                    combo.m_hWnd = d.GetDlgItem(19018)->GetSafeHwnd();
                                                    // languageFiles and the combo run in parallel, so
                                                    // position 1 is the entry with the empty file name,
                                                    // which stands for English, and position 0 is
                                                    // de.lang.
                                                    EXPECT_EQ(combo.GetCurSel(), 1);  // English
                                                    combo.SetCurSel(0);
                                                    combo.m_hWnd = nullptr;
                                                    Click(d, 19014);
                                                }));
    // Deutsch sorts before English; the capital-letter file is not offered.
    ASSERT_EQ(entries, (std::vector<std::u16string>{u"de.lang", u""}));
    // The open window took the new texts at once: menu and tooltip.
    EXPECT_EQ(MenuText(dlg.MainMenu(), ID_CMD_OPENFILE), u"Datei oeffnen");
    CPPToolTip& tip = dlg.ToolTip();
    // A mouse move over the stop button, made by hand. The tooltip expects the point in screen
    // coordinates, so (5, 5) inside the button is converted before the message is fed in.
    MSG m{};
    m.hwnd = dlg.PictureButton(IDC_BTN_STOP)->GetSafeHwnd();
    m.message = WM_MOUSEMOVE;
    m.pt = CPoint(5, 5);
    dlg.PictureButton(IDC_BTN_STOP)->ClientToScreen(&m.pt);
    tip.FeedMessage(&m);
    // The tip does not have to appear at once, so its text is read only after it reports being
    // shown.
    ASSERT_TRUE(WaitFor([&] { return tip.IsTipShown(); }));
    EXPECT_EQ(tip.ShownText(), u"Halt");
    // Taken down so that it does not stay on screen during the checks that follow.
    tip.HideTip();
    // The choice must also be in the configuration file, not only in the open window.
    const std::string ini = ReadFile(x.f.folder + "/config/AppConfig.ini");
    EXPECT_NE(ini.find("LangFile=de.lang"), std::string::npos);
    // Back to English.
    ASSERT_TRUE(WithDialog<CDialogOtherSetting>([&] { dlg.SendMessage(WM_COMMAND, ID_CMD_OTHER, 0); },
                                                [&](CDialogOtherSetting& d) {
                                                    CComboBox combo;
                                                    combo.m_hWnd = d.GetDlgItem(19018)->GetSafeHwnd();
                                                    // Position 1 is English again, as the order of the
                                                    // entries has not changed. Later checks compare
                                                    // English captions and box texts, so the language
                                                    // must not be left switched.
                                                    combo.SetCurSel(1);
                                                    combo.m_hWnd = nullptr;
                                                    Click(d, 19014);
                                                }));
    EXPECT_EQ(MenuText(dlg.MainMenu(), ID_CMD_OPENFILE), u"Open File");
}

// The Chinese (Simplified) file shipped with the program, as an operator
// picks it: offered under its own name; the menus change at once, and back.
void CheckShippedLanguage(CQuorvelPlayerDlg& dlg, const Fixture& x) {
    // Taken from the source tree, so the real translation is tested and not a sample written here.
    // Overwriting lets the copy succeed if the file is already there.
    fs::copy_file(fs::path(QP_SOURCE_DIR) / "lang" / "files" / "zh-CN.lang", x.f.folder + "/config/lang/zh-CN.lang",
                  fs::copy_options::overwrite_existing);
    // Filled by pick with the name the combo shows for the file. It lives outside so that each
    // call can be checked afterwards.
    std::u16string offered;
    // Picks a language by its file name. The result says only that the dialog was worked; a file
    // missing from the list would leave the selection and offered unchanged, which is why offered
    // is compared after each call.
    auto pick = [&](const std::u16string& file) {
        return WithDialog<CDialogOtherSetting>([&] { dlg.SendMessage(WM_COMMAND, ID_CMD_OTHER, 0); },
                                               [&](CDialogOtherSetting& d) {
                                                   CComboBox combo;
                                                   combo.m_hWnd = d.GetDlgItem(19018)->GetSafeHwnd();
                                                   // The index found in languageFiles is used directly
                                                   // as the combo's index, as the two lists run in
                                                   // parallel.
                                                   for (size_t i = 0; i < d.languageFiles.size(); ++i) {
                                                       if (d.languageFiles[i] != file) continue;
                                                       combo.GetLBText(static_cast<int>(i), offered);
                                                       combo.SetCurSel(static_cast<int>(i));
                                                   }
                                                   combo.m_hWnd = nullptr;
                                                   Click(d, 19014);
                                               });
    };
    ASSERT_TRUE(pick(u"zh-CN.lang"));
    EXPECT_EQ(offered, u"简体中文");
    EXPECT_EQ(MenuText(dlg.MainMenu(), ID_CMD_OPENFILE), u"打开文件");
    EXPECT_EQ(MenuText(dlg.MainMenu(), ID_CMD_ABOUT), u"关于");
    // The menu bar keeps its captions apart from the menu entries, so both have to be checked
    // after a switch.
    EXPECT_EQ(dlg.MenuCaption(0).m_strText, u"文件");  // the menu bar's own captions
    EXPECT_EQ(dlg.MenuCaption(3).m_strText, u"设置");
    // The empty file name selects English, which needs no language file.
    ASSERT_TRUE(pick(u""));
    EXPECT_EQ(offered, u"English");
    EXPECT_EQ(MenuText(dlg.MainMenu(), ID_CMD_OPENFILE), u"Open File");
    EXPECT_EQ(dlg.MenuCaption(0).m_strText, u"File");
}

void CheckEventMask(CQuorvelPlayerDlg& dlg, qpsim::DvrSim& dvr) {
    ASSERT_TRUE(WithDialog<CDialogEventSetting>([&] { dlg.SendMessage(WM_COMMAND, ID_CMD_EVENTCONFIG, 0); },
                                                [&](CDialogEventSetting& d) {
                                                    // The eleven boxes have consecutive ids from 31000
                                                    // to 31010. They are cleared first because the
                                                    // dialog opens with the stored choice, and a box
                                                    // left on would add its own bit to the mask.
                                                    for (int i = 0; i < 11; ++i) d.CheckDlgButton(31000 + i, 0);
                                                    d.CheckDlgButton(31000, 1);  // ALARM
                                                    Click(d, 22045);
                                                }));
    // The first box is bit 0, so ALARM alone gives a mask of 1. It has to travel over the link to
    // the simulator, hence the wait.
    EXPECT_TRUE(WaitFor([&] { return dvr.VideoEventMask() == 1; })) << dvr.VideoEventMask();
}

// Keys typed into a focused field, as the keyboard delivers them.
void Type(CWnd& field, const std::string& text) {
    field.SetFocus();
    for (char c : text) {
        const QString t(QChar::fromLatin1(c));
        // Knows dots, lower-case letters and digits; whatever is neither a dot nor a lower-case
        // letter is treated as a digit. 'x' becomes Key_A + 23 and '3' becomes Key_0 + 3. Other
        // characters would get a wrong key code, so the function has to be extended before it is
        // given any.
        const int key = c == '.' ? Qt::Key_Period : c >= 'a' && c <= 'z' ? Qt::Key_A + (c - 'a') : Qt::Key_0 + (c - '0');
        // The character travels in the event beside the key code, because a Qt edit inserts the
        // event's text. Press and release go straight to the field's widget, so the result does
        // not depend on which window the desktop has active.
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, t);
        QCoreApplication::sendEvent(field.Widget(), &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, t);
        QCoreApplication::sendEvent(field.Widget(), &release);
    }
}

// Whether an edit shows a white field to type in (the middle of its right
// end, where no text reaches).
bool WhiteField(CWnd& edit) {
    // Samples one pixel, five in from the right edge at half height, and masks off the alpha byte
    // so that only the colour counts. An empty picture is reported as not white.
    const QImage img = edit.GrabImage();
    return !img.isNull() && (img.pixel(img.width() - 5, img.height() / 2) & 0xFFFFFF) == 0xFFFFFFu;
}

// The server address as the operator types it: what is not an address is
// refused with a message and nothing is written; the field keeps what was
// typed. An address is written as typed.
void CheckServerAddress(CQuorvelPlayerDlg& dlg, const Fixture& x) {
    const std::string ini = x.f.folder + "/config/AppConfig.ini";
    // Read before the dialog opens, to prove at the end that the address really changed.
    const std::string before = ReadFile(ini);
    std::u16string kept;
    bool stayedOpen = false;
    // Each flag starts at the opposite of what is expected below, so a callback that never ran
    // cannot pass for a good result.
    bool addressWhite = false, userWhite = true, passwordWhite = true;
    ASSERT_TRUE(WithDialog<CNetConfigDlg>([&] { dlg.SendMessage(WM_COMMAND, ID_CMD_NETCONFIG, 0); },
                                          [&](CNetConfigDlg& d) {
                                              // Server mode: the account fields take nothing
                                              // and do not look as if they did.
                                              addressWhite = WhiteField(*d.GetDlgItem(20002));
                                              userWhite = WhiteField(*d.GetDlgItem(20003));
                                              passwordWhite = WhiteField(*d.GetDlgItem(20004));
                                              CWnd& field = *d.GetDlgItem(20002);
                                              // Type adds to what the field holds, so the stored
                                              // address has to go first.
                                              field.SetWindowText(u"");
                                              // Wrong in two ways: 300 is above 255, and a letter
                                              // follows the last number. The field must still
                                              // accept the keys, since the refusal belongs to OK
                                              // and not to typing.
                                              Type(field, "300.1.2.3x");
                                              Click(d, IDOK);
                                              // Read before the field is emptied for the second
                                              // attempt; this is the text that must have survived
                                              // the refusal.
                                              kept = field.GetWindowText();
                                              // Both conditions are needed: a dialog that has been
                                              // told to end may still be the topmost one for a
                                              // moment.
                                              stayedOpen = TopAdminDialog() == &d && !d.EndRequested();
                                              field.SetWindowText(u"");
                                              Type(field, "10.20.30.40");
                                              Click(d, IDOK);
                                          }));
    EXPECT_TRUE(stayedOpen);
    EXPECT_TRUE(addressWhite);
    EXPECT_FALSE(userWhite);
    EXPECT_FALSE(passwordWhite);
    EXPECT_EQ(kept, u"300.1.2.3x");
    EXPECT_TRUE(BoxShown(x.f, "\"300.1.2.3x\" is not a server address: give four numbers from 0 to 255 separated by "
                              "dots, such as 192.168.1.10."));
    const std::string after = ReadFile(ini);
    EXPECT_EQ(after.find("30.1.2.3"), std::string::npos) << after;
    EXPECT_NE(after.find("ServerIp=10.20.30.40"), std::string::npos) << after;
    EXPECT_NE(before.find("ServerIp=127.0.0.1"), std::string::npos) << before;
}

void CheckAccounts(CQuorvelPlayerDlg& dlg, const Fixture& x) {
    const std::string ini = x.f.folder + "/config/usr/GroupIdMgr.ini";
    int rows = 0;
    std::u16string mask;
    ASSERT_TRUE(WithDialog<CDialogUserMgr>(
        [&] { dlg.SendMessage(WM_COMMAND, ID_CMD_USER_ACCOUNT, 0); },
        [&](CDialogUserMgr& d) {
            // The click opens the second dialog on top of the first and returns when it has
            // closed, so the account list of d is up to date on the next line.
            EXPECT_TRUE(WithDialog<CDialogGroupAdd>([&] { Click(d, 16006); },
                                                    [&](CDialogGroupAdd& a) {
                                                        a.SetDlgItemText(14500, u"FLEET2");
                                                        a.SetDlgItemText(14501, u"acc2");
                                                        a.SetDlgItemText(14502, u"pw2secret");
                                                        // "pw2secret" has nine characters and the limit is
                                                        // eight, so the attempt must end in a box and add no
                                                        // row.
                                                        Click(a, 14503);  // 9 characters: refused
                                                    }));
            EXPECT_TRUE(WithDialog<CDialogGroupAdd>([&] { Click(d, 16006); },
                                                    [&](CDialogGroupAdd& a) {
                                                        a.SetDlgItemText(14500, u"FLEET2");
                                                        a.SetDlgItemText(14501, u"acc2");
                                                        a.SetDlgItemText(14502, u"pw2");
                                                        Click(a, 14503);
                                                    }));
            // Two rows: the group the program folder was set up with and FLEET2. The refused
            // attempt would have made it three.
            rows = d.list.GetItemCount();
            // Row 1 is the new group and column 2 its password, which must not be readable on
            // screen.
            mask = d.list.GetItemText(1, 2);
            d.CloseDialog();
        }));
    EXPECT_TRUE(BoxShown(x.f, "Sorry, PassWord maximun value is 8"));
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(mask.find(u"pw2"), std::u16string::npos);
    std::string file = ReadFile(ini);
    EXPECT_NE(file.find("GroupNum=2"), std::string::npos) << file;
    EXPECT_NE(file.find("GisACC=acc2"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(ini.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. The file holds account
    // passwords, so nobody but its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The new account logs in once the dialog has closed.
    qpsim::DvrSim second(qpsim::CarConfig("ADM0002", "acc2", "pw2"));
    // The account was added while the server was running, so this login shows that it takes effect
    // without a restart.
    EXPECT_EQ(second.Login(std::chrono::seconds(15)), linkproto::ACK_OK);
    second.Close();

    // Deleting the group: the file follows and the account is refused.
    ASSERT_TRUE(WithDialog<CDialogUserMgr>([&] { dlg.SendMessage(WM_COMMAND, ID_CMD_USER_ACCOUNT, 0); },
                                           [&](CDialogUserMgr& d) {
                                               // Row 1 is FLEET2. Row 0 holds the account "acc",
                                               // which the other simulators log in with, so it has
                                               // to stay.
                                               d.list.SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
                                               Click(d, 16007);
                                               rows = d.list.GetItemCount();
                                               d.CloseDialog();
                                           }));
    EXPECT_EQ(rows, 1);
    file = ReadFile(ini);
    EXPECT_NE(file.find("GroupNum=1"), std::string::npos) << file;
    // A car id not used before, so that the refusal can come only from the deleted account.
    qpsim::DvrSim third(qpsim::CarConfig("ADM0003", "acc2", "pw2"));
    EXPECT_EQ(third.Login(std::chrono::seconds(15)), linkproto::ACK_LOGIN_REFUSED);
    third.Close();
}

// Works on a store file of its own and opens the dialogs directly, without the main window. The
// dialogs share one store object, while each result is read through a fresh one on the same path,
// so what is proved is the file's content and not what the object remembers.
void CheckUserStore(const Fixture& x) {
    const std::string path = x.f.root + "/client.usr";
    admin::UserStore store(path);
    // Add a user (a wrong confirmation first), change the password, delete.
    CDialogUserAdd add(1, &store);
    ASSERT_TRUE(WithDialog<CDialogUserAdd>([&] { add.DoModal(); },
                                           [&](CDialogUserAdd& d) {
                                               d.SetDlgItemText(26000, u"Administrator");
                                               d.SetDlgItemText(26001, u"one");
                                               d.SetDlgItemText(26004, u"two");
                                               // The two passwords differ. The dialog stays open
                                               // and empties only the confirmation; name and
                                               // password remain, so retyping that one field is
                                               // enough for the second click.
                                               Click(d, 26002);
                                               std::u16string confirm;
                                               d.GetDlgItemText(26004, confirm);
                                               EXPECT_EQ(confirm, u"");
                                               d.SetDlgItemText(26004, u"one");
                                               Click(d, 26002);
                                           }));
    EXPECT_TRUE(BoxShown(x.f, "Confirm password is not right!"));
    admin::UserStore reread(path);
    // Receives the password as a C string. The later lookups reuse the same buffer.
    char pw[32] = {};
    ASSERT_TRUE(reread.FindPassword("Administrator", pw));
    EXPECT_STREQ(pw, "one");
    CDialogUserModify modify(1, &store, u"Administrator");
    ASSERT_TRUE(WithDialog<CDialogUserModify>([&] { modify.DoModal(); },
                                              [&](CDialogUserModify& d) {
                                                  // The current password first, then the new one
                                                  // twice.
                                                  d.SetDlgItemText(27001, u"one");
                                                  d.SetDlgItemText(27002, u"three");
                                                  d.SetDlgItemText(27003, u"three");
                                                  Click(d, 19014);
                                              }));
    admin::UserStore again(path);
    ASSERT_TRUE(again.FindPassword("Administrator", pw));
    EXPECT_STREQ(pw, "three");
    // The lookup just above returned "three", yet the file must not contain those letters.
    EXPECT_EQ(ReadFile(path).find("three"), std::string::npos);  // never in clear
    // Added without a dialog, as something for the user manager to delete while Administrator
    // remains.
    EXPECT_TRUE(store.Add("driver", "x"));
    // One slot for each category in the order LOCAL, CLIENT, DVR, APP. Only CLIENT has a store
    // here, so that is the category to select below.
    admin::UserStore* stores[4] = {nullptr, &store, nullptr, nullptr};
    CDialogUserMgr mgr(false, stores);
    ASSERT_TRUE(WithDialog<CDialogUserMgr>([&] { mgr.DoModal(); },
                                           [&](CDialogUserMgr& d) {
                                               // The check fills the category list itself and
                                               // selects position 1, which matches the slot holding
                                               // the store. The borrowed handle is given back as
                                               // with the combo boxes above.
                                               CListBox categories;
                                               categories.m_hWnd = d.GetDlgItem(16005)->GetSafeHwnd();
                                               for (const char16_t* c : {u"LOCAL", u"CLIENT", u"DVR", u"APP"})
                                                   categories.AddString(c);
                                               categories.SetCurSel(1);
                                               categories.m_hWnd = nullptr;
                                               // The list is set to a single known row, so the
                                               // selected one is certain to be "driver" when the
                                               // delete button is pressed.
                                               d.list.DeleteAllItems();
                                               d.list.InsertItem(0, u"driver");
                                               d.list.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
                                               Click(d, 16003);
                                               d.CloseDialog();
                                           }));
    admin::UserStore after(path);
    EXPECT_FALSE(after.FindPassword("driver", pw));
    EXPECT_TRUE(after.FindPassword("Administrator", pw));
}

void CheckLogViewers(CQuorvelPlayerDlg& dlg, const Fixture& x) {
    const std::string logDir = x.f.dataRoot + "/log";
    // 35 old day files, a note, and a day-shaped link to a file outside.
    for (int d = 1; d <= 35; ++d) {
        char name[32];
        // Counts 28 days to a month, so every name is a real date: 1 gives 2001-01-01, 28 gives
        // 2001-01-28, 29 gives 2001-02-01 and 35 gives 2001-02-07.
        std::snprintf(name, sizeof name, "/2001-%02d-%02d.log", 1 + (d - 1) / 28, 1 + (d - 1) % 28);
        // name begins with a slash for the path; name + 1 skips it, so the first line carries the
        // bare file name and shows which file was read.
        WriteText(logDir + name, "line one of " + std::string(name + 1) + "\nline two\n");
    }
    WriteText(logDir + "/notes.log", "a note\n");
    WriteText(x.f.root + "/outside.log", "keep me\n");
    // Its name makes it the oldest day of all, the first to go if links were counted among the day
    // files. Neither the link nor the file it points to may be touched.
    fs::create_symlink(x.f.root + "/outside.log", logDir + "/2000-01-01.log");
    std::vector<std::u16string> days;
    std::vector<std::u16string> lines;
    ASSERT_TRUE(WithDialog<CDialogLogMgr>([&] { dlg.SendMessage(WM_COMMAND, ID_CMD_LOG_MGR, 0); },
                                          [&](CDialogLogMgr& d) {
                                              // Enter and Escape are swallowed: the viewer stays
                                              // and reads on.
                                              for (UINT key : {UINT(VK_RETURN), UINT(VK_ESCAPE)}) {
                                                  // Pressed before anything is read, so the rest of
                                                  // the callback also proves that the viewer still
                                                  // works afterwards.
                                                  EXPECT_TRUE(PressKey(d, d.dayList, key)) << key;
                                                  EXPECT_FALSE(d.EndRequested()) << key;
                                              }
                                              for (int i = 0; i < d.dayList.GetCount(); ++i) {
                                                  std::u16string t;
                                                  d.dayList.GetText(i, t);
                                                  days.push_back(t);
                                              }
                                              // The newest of the 35 files, which must have
                                              // survived the removal of old days. A start of -1
                                              // searches the whole list.
                                              const int at = d.dayList.FindStringExact(-1, u"2001-02-07");
                                              d.dayList.SetCurSel(at);
                                              // Selecting from code does not notify the dialog as
                                              // a mouse click would, so the handler is called
                                              // directly.
                                              d.OnSelchangeDayList();
                                              const int before = d.readsDone.load();
                                              // The lines come from a read that finishes on its
                                              // own time, so the wait asks for a further completed
                                              // read and for both lines of the file. A timeout is
                                              // not reported here; it shows when the lines are
                                              // compared.
                                              WaitFor([&] { return d.readsDone.load() > before && d.lineList.GetCount() >= 2; });
                                              for (int i = 0; i < d.lineList.GetCount(); ++i) {
                                                  std::u16string t;
                                                  d.lineList.GetText(i, t);
                                                  lines.push_back(t);
                                              }
                                              // Enter and Escape do nothing in this dialog, so it
                                              // is closed through its window message.
                                              d.SendMessage(WM_CLOSE);
                                          }));
    int dayFiles = 0;
    // is_regular_file follows a link to its target, so links have to be left out explicitly or the
    // day-shaped one would be counted.
    for (const auto& e : fs::directory_iterator(logDir))
        if (e.is_regular_file() && !e.is_symlink() && IsDayFileName(e.path().filename().string())) ++dayFiles;
    // Thirty day files may remain, and the oldest are removed first: 2001-01-01 is gone while
    // 2001-02-07 is still there.
    EXPECT_EQ(dayFiles, 30);
    EXPECT_FALSE(fs::exists(logDir + "/2001-01-01.log"));
    EXPECT_TRUE(fs::exists(logDir + "/2001-02-07.log"));
    EXPECT_TRUE(fs::is_symlink(logDir + "/2000-01-01.log"));
    EXPECT_EQ(ReadFile(x.f.root + "/outside.log"), "keep me\n");
    EXPECT_EQ(days.back(), u"notes");
    // Thirty days and the note. The link is not offered, or there would be 32.
    EXPECT_EQ(days.size(), 31u);
    EXPECT_EQ(lines, (std::vector<std::u16string>{u"line one of 2001-02-07.log", u"line two"}));

    // Event log of a car.
    char root[260] = {};
    // The event logs have a root of their own, with one folder for each car below it and one file
    // for each day in that.
    ASSERT_TRUE(fleet::GetEventLogRoot(root));
    WriteText(std::string(root) + "/CAR9/2024-05-01.log", "alarm 1\n");
    WriteText(std::string(root) + "/CAR9/2024-05-02.log", "alarm 2\nalarm 3\n");
    WriteText(std::string(root) + "/CAR9/2024-05-03.LOG", "capital\n");
    std::u16string car;
    std::vector<std::u16string> evDays, evLines;
    ASSERT_TRUE(WithDialog<CDialogEventMgr>([&] { dlg.SendMessage(WM_COMMAND, ID_CMD_EVENT_MGR, 0); },
                                            [&](CDialogEventMgr& d) {
                                                d.cars.SetCurSel(d.cars.FindStringExact(-1, u"CAR9"));
                                                // Called directly for the same reason as the day
                                                // list's handler above.
                                                d.OnCarChange();
                                                for (int i = 0; i < d.days.GetCount(); ++i) {
                                                    std::u16string t;
                                                    d.days.GetText(i, t);
                                                    evDays.push_back(t);
                                                }
                                                // No day was selected, yet the lines are already
                                                // those of 2024-05-02: choosing a car shows its
                                                // latest day.
                                                for (int i = 0; i < d.lines.GetCount(); ++i) {
                                                    std::u16string t;
                                                    d.lines.GetText(i, t);
                                                    evLines.push_back(t);
                                                }
                                                // Escape closes it, as any dialog.
                                                EXPECT_TRUE(PressKey(d, d.lines, VK_ESCAPE));
                                                // The opposite of the log viewer above, which
                                                // ignores Escape.
                                                EXPECT_TRUE(d.EndRequested());
                                            }));
    EXPECT_EQ(evDays, (std::vector<std::u16string>{u"2024-05-01", u"2024-05-02"}));
    EXPECT_EQ(evLines, (std::vector<std::u16string>{u"alarm 2", u"alarm 3"}));
}

void CheckDvrConfig(CQuorvelPlayerDlg& dlg, const Fixture& x, qpsim::DvrSim& dvr, CarListItem& row) {
    const std::string setup = x.f.folder + "/config/setup.ini";
    // Long enough to show up any limit on the way: it has to reach the field whole and come back
    // from the saved file whole.
    const std::string longId = "CUSTOMER-ID-0123456789-ABCDEFGHIJKLMNOPQ";  // 40 characters
    // The password belongs to none of the fields edited below. It must survive each save unchanged
    // and must not turn up in the daily log.
    WriteText(setup, "[Customer]\r\nCustomID=" + longId + "\r\n[System]\r\nPassword=dvrsecret\r\n");
    std::u16string shown;
    bool multiLineRefused = false, badAddressRefused = false, pageKeptAfterEnter = false, pageKeptAfterEscape = false;
    ASSERT_TRUE(WithDialog<CDialogDvrConfig>(
        [&] { dlg.PostMessage(WM_QP_DVR_CONFIG, row.Key, 0); },
        [&](CDialogDvrConfig& d) {
            d.Page(0)->GetDlgItemText(22002, shown);
            // Fields on several pages are changed before a single save, which has to write all of
            // them.
            d.Page(1)->SetDlgItemText(30044, u"ddns.example");
            d.Page(0)->SetDlgItemText(30038, u"MM/DD/YYY");
            // A value with a line break is not written.
            d.Page(4)->SetDlgItemText(30036, u"one\r\n[Evil]");
            Click(d, 19015);
            // Taken from the file at once, as later saves rewrite it.
            multiLineRefused = ReadFile(setup).find("Evil") == std::string::npos;
            // An address field that holds no address refuses its page too.
            d.Page(1)->SetDlgItemText(30000, u"300.1.2.3x");
            Click(d, 19015);
            // The refusal has two sides: the address must not be in the file, and the operator
            // must be told which key was wrong and that its page was not saved.
            badAddressRefused = ReadFile(setup).find("300.1.2.3") == std::string::npos &&
                                BoxShown(x.f, "NetStaticIP: \"300.1.2.3x\" is not an address (four numbers from 0 "
                                              "to 255 separated by dots); that page was not saved.");
            // Both refused fields get valid values before the save that is meant to succeed.
            d.Page(1)->SetDlgItemText(30000, u"10.0.0.7");
            d.Page(4)->SetDlgItemText(30036, u"2");
            Click(d, 19015);
            Click(d, 24000);
            // Both conditions are needed, since the dialog is not busy before an upload starts
            // either. If the wait runs out, the missing completion box shows it below.
            WaitFor([&] { return !d.Busy.load() && d.progress.GetPos() == 100; });
            // Enter in a page's field leaves the page on screen; Escape
            // there closes the dialog as Escape anywhere in it does.
            CWnd* field = d.Page(0)->GetDlgItem(22002);
            field->SetFocus();
            QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
            // Goes to the field's own widget instead of through PressKey, so the key takes the
            // path a real one takes and the page could react to it first.
            QCoreApplication::sendEvent(field->Widget(), &enter);
            pageKeptAfterEnter = d.Page(0)->IsWindowVisible() && TopAdminDialog() == &d;
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QCoreApplication::sendEvent(field->Widget(), &escape);
            // Escape has to close the whole dialog. A page that took the key for itself would
            // vanish and leave an empty frame behind.
            pageKeptAfterEscape = d.Page(0)->IsWindowVisible();
        }));
    EXPECT_TRUE(pageKeptAfterEnter);
    EXPECT_TRUE(pageKeptAfterEscape);
    EXPECT_EQ(platform::U16ToUtf8(shown), longId);
    EXPECT_TRUE(multiLineRefused);
    EXPECT_TRUE(badAddressRefused);
    const std::string saved = ReadFile(setup);
    EXPECT_NE(saved.find("CustomID=" + longId), std::string::npos) << saved;
    EXPECT_NE(saved.find("NetDDNSHost=ddns.example"), std::string::npos);
    EXPECT_NE(saved.find("TimeFormat=MM/DD/YYY"), std::string::npos);
    EXPECT_NE(saved.find("NetStaticIP=10.0.0.7"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Password=dvrsecret"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(setup.c_str(), &st), 0);
    // The file holds the DVR's password, so saving must leave it open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(BoxShown(x.f, "Upload dvr ini file completed!"));
    std::string received;
    // An upload without a path is passed over, and the wait goes on until there is content to
    // compare. If the name occurs more than once, the last one wins.
    ASSERT_TRUE(WaitFor([&] {
        for (const auto& u : dvr.Talkback()->Uploads())
            if (u.name == "setup.ini" && !u.path.empty()) received = ReadFile(u.path);
        return !received.empty();
    }));
    EXPECT_EQ(received, saved);
    // Saving and uploading handled the password, but none of the day's log lines may repeat it.
    for (const auto& l : DailyLogLines(x.f)) EXPECT_EQ(l.find("dvrsecret"), std::string::npos) << l;
}

void CheckFirmware(CQuorvelPlayerDlg& dlg, const Fixture& x, qpsim::DvrSim& dvr, CarListItem& row) {
    std::string firmware(300000, '\0');
    // Steps of 7 run through all 256 byte values before repeating, so zeros and line breaks are
    // included: byte 0 is 3, byte 36 is 255 and byte 37 wraps round to 6. Treating the file as
    // text anywhere would show.
    for (size_t i = 0; i < firmware.size(); ++i) firmware[i] = char(i * 7 + 3);
    WriteText(x.f.root + "/fw.bin", firmware);
    int progressSeen = 0;
    std::u16string caption;
    bool sentAfterNo = true;
    // The operator answers the question before the upload: no, then yes.
    static int answer = IDCANCEL;
    // Static, because the answering function below captures nothing and can reach only variables
    // of static lifetime.
    static int asked = 0;
    SetHeadlessBoxAnswer([](const std::u16string& text, UINT type) {
        // Only the question about sending is counted and answered by choice; every other box gets
        // OK.
        if (text.rfind(u"Send the file ", 0) != 0) return IDOK;
        ++asked;
        // The low four bits of the type name the buttons. A question without a Cancel button would
        // be answered OK, and the check that nothing starts after a no would then fail.
        return (type & 0xF) == MB_OKCANCEL ? answer : IDOK;
    });
    const std::string question = "Send the file " + x.f.root + "/fw.bin to the DVR of car ADM0001 as its firmware? "
                                 "A wrong file can leave the DVR unusable.";
    ASSERT_TRUE(WithDialog<CDialogBinUpload>(
        [&] { dlg.PostMessage(WM_QP_FIRMWARE_UPLOAD, row.Key, 0); },
        [&](CDialogBinUpload& d) {
            caption = d.GetWindowText();
            // A file that does not exist comes first: it must be reported before the operator is
            // asked anything.
            d.SetDlgItemText(25000, platform::Utf8ToU16(x.f.root + "/missing.bin"));
            Click(d, 24000);
            WaitFor([&] { return BoxShown(x.f, "Dvr bin file is not exist!"); });
            EXPECT_EQ(asked, 0) << "asked about a file that is not there";
            d.SetDlgItemText(25000, platform::Utf8ToU16(x.f.root + "/fw.bin"));
            // The same file is refused and then confirmed, so the answer alone decides whether the
            // upload starts.
            answer = IDCANCEL;
            Click(d, 24000);
            EXPECT_EQ(asked, 1);
            EXPECT_TRUE(BoxShown(x.f, question));
            // Refused: nothing started, the dialog stays for another choice.
            sentAfterNo = d.Busy.load() || !d.GetDlgItem(24000)->IsWindowEnabled() || TopAdminDialog() != &d;
            answer = IDOK;
            Click(d, 24000);
            EXPECT_EQ(asked, 2);
            // The dialog closes itself when the upload completed.
            WaitFor([&] {
                // The dialog closes itself and may be gone at any turn of the loop, so its
                // progress is read only while it is still the topmost one. The highest value seen
                // is kept for the comparison with 100.
                if (TopAdminDialog() == &d) progressSeen = std::max(progressSeen, d.progress.GetPos());
                return TopAdminDialog() != &d;
            });
        }));
    // The answering function applies to the whole process, so it is removed before the next check.
    SetHeadlessBoxAnswer(nullptr);
    EXPECT_EQ(caption, u"Firmware Upload - ADM0001");
    EXPECT_FALSE(sentAfterNo);
    EXPECT_EQ(progressSeen, 100);
    EXPECT_TRUE(BoxShown(x.f, "Upload dvr bin file completed!"));
    std::string received;
    // Waits for the full length, as a file still being received would be shorter.
    ASSERT_TRUE(WaitFor([&] {
        for (const auto& u : dvr.Talkback()->Uploads())
            if (u.name == "fw.bin" && !u.path.empty()) received = ReadFile(u.path);
        return received.size() == firmware.size();
    }));
    EXPECT_EQ(received, firmware);
    // Only the confirmed upload reached the DVR.
    int uploads = 0;
    // Adds 1 for each upload of that name. Neither the missing file nor the refused attempt may
    // have left one.
    for (const auto& u : dvr.Talkback()->Uploads()) uploads += u.name == "fw.bin";
    EXPECT_EQ(uploads, 1);
}

// The send of a device control returns only once the DVR's answer has been
// handled, as when a fast DVR answers before the send call comes back: the
// answer must still be taken for the control's confirmation.
std::function<void()> g_afterDeviceCtrlSend;
// The library's own send, kept while the function below stands in its place. CheckIoControl sets
// it before making the exchange; the type follows the table's entry.
decltype(LibraryEntryTable::zSetDeviceCtrl) g_realDeviceCtrl = nullptr;
// Sends for real first, then holds its caller until the hook returns, and passes the send's result
// on unchanged.
int DeviceCtrlAnsweredBeforeReturn(const void* packet, int length) {
    const int r = g_realDeviceCtrl(packet, length);
    if (g_afterDeviceCtrlSend) g_afterDeviceCtrlSend();
    return r;
}

void CheckIoControl(CQuorvelPlayerDlg& dlg, const Fixture& x, qpsim::DvrSim& dvr, CarListItem& row) {
    // The table serves the whole process, so the real entry is saved here and put back once the
    // dialog has done its work.
    g_realDeviceCtrl = LibraryEntryTable::zSetDeviceCtrl;
    LibraryEntryTable::zSetDeviceCtrl = DeviceCtrlAnsweredBeforeReturn;
    g_afterDeviceCtrlSend = [&] {
        // The answer was handled when the DVR has the control and the
        // server's handler has logged it (or 15 s have passed).
        QElapsedTimer clock;
        clock.start();
        auto handled = [&] {
            for (const auto& l : DailyLogLines(x.f))
                if (l.find("Ctrl DvR Setting Device Info->") != std::string::npos) return true;
            return false;
        };
        // Waits for both the DVR's receipt and the server's log line. It sleeps instead of pumping
        // messages, because the send is meant to look blocked; the answer therefore has to be
        // handled on another thread.
        while (clock.elapsed() < 15000 && !(dvr.DeviceControls().size() == 1 && handled()))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    std::u16string device, out1, out2;
    // A storm of status reports from another DVR goes on meanwhile.
    qpsim::DvrSim storm(qpsim::CarConfig("ADM0009", "acc", "pw"));
    ASSERT_EQ(storm.Login(std::chrono::seconds(15)), linkproto::ACK_OK);
    storm.StartReporting(2, 0);
    // The answer is awaited three times 800 ms; on a busy machine it may
    // come later, and the operator asks again as often as told it failed.
    auto countUnsupported = [&] {
        // Counts the boxes instead of looking for one, as the same refusal can come up again with
        // every repeated request.
        int n = 0;
        for (const auto& l : ReadLines(x.f.boxLog)) n += l == "This Dvr didn't support I/O Control";
        return n;
    };
    int unsupported = countUnsupported();
    QTimer retry;
    QObject::connect(&retry, &QTimer::timeout, [&] {
        // A new request is posted only when the count has grown, so each failure leads to one
        // repeat and not to one every 100 ms.
        if (countUnsupported() > unsupported) {
            unsupported = countUnsupported();
            dlg.PostMessage(WM_QP_IO_CONTROL, row.Key, 0);
        }
    });
    retry.start(100);
    // The dialog opens only when the DVR has answered with its outputs, so the request is posted
    // and the dialog awaited.
    ASSERT_TRUE(WithDialog<CDeviceCtrlDlg>([&] { dlg.PostMessage(WM_QP_IO_CONTROL, row.Key, 0); },
                                           [&](CDeviceCtrlDlg& d) {
                                               d.GetDlgItemText(31016, device);
                                               d.GetDlgItemText(31014, out1);
                                               d.GetDlgItemText(31015, out2);
                                               // The first output is reported as off, so switching
                                               // it on is a real change.
                                               EXPECT_EQ(d.IsDlgButtonChecked(31012), 0u);
                                               d.CheckDlgButton(31012, 1);
                                               Click(d, 31017);
                                           }));
    // Stopped before the table is restored, so that no late repeat asks for the outputs again.
    retry.stop();
    LibraryEntryTable::zSetDeviceCtrl = g_realDeviceCtrl;
    g_afterDeviceCtrlSend = nullptr;
    EXPECT_EQ(device, u"ADM0001 IO");
    EXPECT_EQ(out1, u"OUT1");
    EXPECT_EQ(out2, u"OUT2");
    ASSERT_TRUE(WaitFor([&] { return BoxShown(x.f, "Setting Success!"); }));
    // The DVR got the block with the wanted states under the request's
    // header, whose BodyLength still counts the CarInfo before the block.
    const auto controls = dvr.DeviceControls();
    const auto lengths = dvr.DeviceControlLengths();
    ASSERT_EQ(controls.size(), 1u);
    ASSERT_EQ(lengths.size(), 1u);
    EXPECT_EQ(controls[0].size(), 120u);
    // 56 bytes of CarInfo and the block of 120 make 176.
    EXPECT_EQ(lengths[0], 56 + controls[0].size());
    // The block is read in steps of 40 bytes, with the wanted state at byte 34 of a step. Byte 74
    // is the first output, switched on; byte 114 is the second, left off.
    EXPECT_EQ(controls[0][40 + 34], 1);
    EXPECT_EQ(controls[0][80 + 34], 0);
    const uint32_t reportsBefore = storm.ReportsSent();
    // Fifty further reports show that the stream is still flowing, so the login below meets a
    // server under load.
    EXPECT_TRUE(WaitFor([&] { return storm.ReportsSent() > reportsBefore + 50; }));
    storm.StopReporting();
    // The server still answers a login at once after the storm.
    qpsim::DvrSim late(qpsim::CarConfig("ADM0010", "acc", "pw"));
    EXPECT_EQ(late.Login(std::chrono::seconds(15)), linkproto::ACK_OK);
    late.Close();
    storm.Close();
}

// The operator asks for a car's outputs and opens another settings dialog
// before the answer has come: the answer waits for that dialog and then
// opens the outputs dialog, instead of being dropped.
void CheckIoAnswerWhileAnotherDialogIsOpen(CQuorvelPlayerDlg& dlg, const Fixture& x, CarListItem& row) {
    auto countUnsupported = [&] {
        int n = 0;
        for (const auto& l : ReadLines(x.f.boxLog)) n += l == "This Dvr didn't support I/O Control";
        return n;
    };
    ASSERT_TRUE(WithDialog<CDialogAbout>(
        [&] {
            // Posted first, so it is waiting when the About dialog starts its own message loop.
            // The send on the next line does not return until that dialog closes.
            dlg.PostMessage(WM_QP_IO_CONTROL, row.Key, 0);
            dlg.SendMessage(WM_COMMAND, ID_CMD_ABOUT, 0);
        },
        [&](CDialogAbout& d) {
            // On a busy machine the answer may miss the three checks: the
            // operator asks again as often as told it failed.
            int unsupported = countUnsupported();
            EXPECT_TRUE(WaitFor(
                [&] {
                    if (countUnsupported() > unsupported) {
                        unsupported = countUnsupported();
                        dlg.PostMessage(WM_QP_IO_CONTROL, row.Key, 0);
                    }
                    // True once the answer has arrived and its dialog is being held back. About
                    // stays open until then; closing it earlier would not test the wait.
                    return dlg.IoDialogWaiting();
                },
                60000));
            d.CloseDialog();
        }));
    std::u16string device;
    // Nothing is triggered here: the outputs dialog has to open by itself now that About has
    // closed.
    EXPECT_TRUE(WithDialog<CDeviceCtrlDlg>([] {},
                                           [&](CDeviceCtrlDlg& d) {
                                               d.GetDlgItemText(31016, device);
                                               d.OnCancel();
                                           }));
    EXPECT_EQ(device, u"ADM0001 IO");
    // The waiting answer was used up, so it cannot open a second dialog later.
    EXPECT_FALSE(dlg.IoDialogWaiting());
}

// A DVR whose link drops after an output control reached it and before it
// answered: the control is never confirmed.
class DvrDroppingAtControl : public qpsim::DvrSim {
public:
    using qpsim::DvrSim::DvrSim;
    // Detached here and not left to the base class: when the base destructor runs, control_ and
    // the override below are already gone, and no packet may reach them then.
    ~DvrDroppingAtControl() override { Detach(); }
    bool ControlReceived() const { return control_.load(); }

protected:
    bool OnPacket(const linkproto::PacketView& v, const uint8_t* data, size_t length) override {
        // The control is noted and goes no further, so the base class never answers it. Other
        // commands take the normal path, which lets the login and the request for the outputs
        // succeed.
        if (v.hdr.Command == linkproto::CMD_DEVICE_CTRL) {
            control_ = true;
            return true;
        }
        return qpsim::DvrSim::OnPacket(v, data, length);
    }

private:
    // Atomic because it is set where packets arrive and read by the check that waits for it.
    std::atomic<bool> control_{false};
};

// The operator switches an output of a car that goes offline before its
// DVR confirmed it. When the car is back, asking for its outputs again
// opens the outputs dialog with what the DVR now reports; the answer is
// not taken for the lost control's confirmation (a "Setting Fail!" box
// and then "This Dvr didn't support I/O Control").
void CheckIoControlAfterTheCarDroppedIt(CQuorvelPlayerDlg& dlg, const Fixture& x) {
    // Used for both simulators below, so the server sees the same car come back.
    qpsim::DvrConfig c = qpsim::CarConfig("ADM0011", "acc", "pw");
    c.deviceInfo = qpsim::DvrSim::MakeDeviceInfo("ADM0011 IO", 2);
    auto boxes = [&](const std::string& text) {
        int n = 0;
        for (const auto& l : ReadLines(x.f.boxLog)) n += l == text;
        return n;
    };
    // On a busy machine the answer may miss the three checks: the operator
    // asks again as often as told it failed.
    auto openOutputs = [&](const std::function<void(CDeviceCtrlDlg&)>& act) {
        // Looked up anew for each request, since the car has logged in again between the two
        // calls. The lookup waits until it is online.
        CarListItem row;
        EXPECT_TRUE(WaitFor([&] { return CarRow(dlg, "ADM0011", row); }));
        int unsupported = boxes("This Dvr didn't support I/O Control");
        QTimer retry;
        QObject::connect(&retry, &QTimer::timeout, [&] {
            if (boxes("This Dvr didn't support I/O Control") > unsupported) {
                unsupported = boxes("This Dvr didn't support I/O Control");
                dlg.PostMessage(WM_QP_IO_CONTROL, row.Key, 0);
            }
        });
        retry.start(100);
        // A longer limit than usual, to leave room for repeated requests. The timer runs only as
        // long as the dialog is awaited and worked.
        const bool shown = WithDialog<CDeviceCtrlDlg>([&] { dlg.PostMessage(WM_QP_IO_CONTROL, row.Key, 0); }, act, 60000);
        retry.stop();
        return shown;
    };
    {
        DvrDroppingAtControl dvr(c);
        ASSERT_EQ(dvr.Login(std::chrono::seconds(15)), linkproto::ACK_OK);
        dvr.SendStatus();
        ASSERT_TRUE(openOutputs([&](CDeviceCtrlDlg& d) {
            d.CheckDlgButton(31012, 1);
            Click(d, 31017);
        }));
        // The link may drop only after the control has arrived; closing it earlier would test a
        // control that was never delivered.
        ASSERT_TRUE(WaitFor([&] { return dvr.ControlReceived(); }));
        dvr.Close();
        ASSERT_TRUE(WaitFor([&] {
            // CarRow passes over cars that are offline, so the row with State 0 is searched for
            // here.
            for (const CarListItem& r : CopyCarRows(dlg.CarListPanel()))
                if (platform::U16ToUtf8(r.Name) == "ADM0011" && r.State == 0) return true;
            return false;
        }));
    }
    // Counted after the car has gone offline, so that whatever the lost control itself caused is
    // already included. Presence would prove nothing, as CheckIoControl has left a "Setting
    // Success!" in the same log.
    const int fails = boxes("Setting Fail!"), successes = boxes("Setting Success!");
    qpsim::DvrSim back(c);
    ASSERT_EQ(back.Login(std::chrono::seconds(15)), linkproto::ACK_OK);
    back.SendStatus();
    std::u16string device;
    // Neither on nor off, so a value that was never read fails the comparison.
    unsigned out1 = 2;
    EXPECT_TRUE(openOutputs([&](CDeviceCtrlDlg& d) {
        d.GetDlgItemText(31016, device);
        out1 = d.IsDlgButtonChecked(31012);
        d.OnCancel();
    }));
    EXPECT_EQ(device, u"ADM0011 IO");
    // The DVR that came back reports the output as off; the state wanted before the drop must not
    // be shown in its place.
    EXPECT_EQ(out1, 0u);
    EXPECT_EQ(boxes("Setting Fail!"), fails);
    EXPECT_EQ(boxes("Setting Success!"), successes);
    back.Close();
}

}  // namespace

TEST(AdminDialogs, SettingsAccountsLogsConfigurationFirmwareAndOutputs) {
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so both are
    // given static lifetime.
    static int argc = 1;
    static char name[] = "admin_dialogs_test";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    Fixture x;
    x.f = MakeProgramFolder("admin-dialogs", 0);
    x.uploads = x.f.root + "/dvr-uploads";
    fs::create_directories(x.uploads);
    // The one account there is at the start, with which the simulators log in. CheckAccounts
    // counts from this single group: two after adding, one after deleting.
    WriteText(x.f.folder + "/config/usr/GroupIdMgr.ini",
              "[GISGroup]\r\nGroupNum=1\r\n[GISGID_0]\r\nGroupName=FLEET\r\nGisID=0\r\nGisACC=acc\r\nGisPW=pw\r\n");
    ::setenv("QP_DATA_ROOT", x.f.dataRoot.c_str(), 1);
    ::setenv("QP_MESSAGEBOX_LOG", x.f.boxLog.c_str(), 1);
    // The folders and environment variables have to be in place before the configuration is read
    // and the window created, since both take their files from there.
    platform::SetProgramFolder(x.f.folder);
    qpwin::SetResourceFolder(std::string(QP_BIN_DIR) + "/resources");
    ReadAppConfig();
    qpwin::InitUiThread();

    {
        CQuorvelPlayerDlg dlg;
        // Set at the very end of the callback; the test could otherwise pass without having run
        // any check.
        bool done = false;
        // Runs inside the window's own message loop, because the checks need a live server window
        // that handles what they send. The nested dialogs and waits keep that loop's work going.
        QTimer::singleShot(300, [&] {
            qpsim::DvrConfig c = qpsim::CarConfig("ADM0001", "acc", "pw");
            c.uploadDir = x.uploads;
            c.deviceInfo = qpsim::DvrSim::MakeDeviceInfo("ADM0001 IO", 2);
            qpsim::DvrSim dvr(c);
            // The server may not be listening yet, so the login is tried again, up to two seconds
            // at a time, until it is accepted.
            EXPECT_TRUE(WaitFor([&] { return dvr.Login(std::chrono::seconds(2)) == linkproto::ACK_OK; }));
            EXPECT_TRUE(dvr.StartTalkback());
            dvr.SendStatus();
            CarListItem row;
            // The copied row serves the later checks, which address this car by its Key.
            EXPECT_TRUE(WaitFor([&] { return CarRow(dlg, "ADM0001", row); }));

            // The checks share one window, one DVR and one box log, so their order matters. The
            // languages return to English first, the account "acc" outlives CheckAccounts, and
            // CheckIoControl expects its control to be the first this DVR has received.
            CheckAbout(dlg);
            CheckLanguageSwitch(dlg, x);
            CheckShippedLanguage(dlg, x);
            CheckEventMask(dlg, dvr);
            CheckServerAddress(dlg, x);
            CheckAccounts(dlg, x);
            CheckUserStore(x);
            CheckLogViewers(dlg, x);
            CheckDvrConfig(dlg, x, dvr, row);
            CheckFirmware(dlg, x, dvr, row);
            CheckIoControl(dlg, x, dvr, row);
            CheckIoAnswerWhileAnotherDialogIsOpen(dlg, x, row);
            CheckIoControlAfterTheCarDroppedIt(dlg, x);
            dvr.Close();
            done = true;
            // Ends the modal loop below. Posted, so this callback can finish and its simulator be
            // destroyed before the window closes.
            dlg.PostMessage(WM_CLOSE);
        });
        dlg.DoModal();
        EXPECT_TRUE(done);
    }
}
