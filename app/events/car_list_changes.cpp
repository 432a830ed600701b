#include "app/events/car_list_changes.h"

#include "app/events/event_common.h"
#include "fleet/car_registry.h"
#include "platform/text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qpevents {
namespace {

using Clock = std::chrono::steady_clock;

struct Queue {
    std::mutex mu;
    std::vector<CarListChange> pending;
    std::unordered_map<std::string, size_t> lastOfCar;  // car -> index of its last pending change
    bool due = false;  // an apply message or the timer is on its way
    Clock::time_point lastApply{};
};
Queue& Q() {
    static Queue q;
    return q;
}

// Whether `next` may replace `last`, the last pending change of the same
// car (or, for list-wide changes, the last pending change of all).
bool Replaces(const CarListChange& last, const CarListChange& next) {
    if (last.kind != next.kind) return false;
    switch (next.kind) {
    case CarListChange::Status: return last.online == next.online && last.value == next.value;
    case CarListChange::Offline:
    case CarListChange::Caption:
    case CarListChange::OnlineCount:
    case CarListChange::ResetRows:
    case CarListChange::Redraw: return true;
    case CarListChange::Add: return false;  // the first add of a car is the one that counts
    }
    return false;
}

void EnqueueLocked(Queue& q, CarListChange&& c) {
    if (!q.pending.empty()) {
        size_t at = q.pending.size();
        if (!c.car.empty()) {
            auto it = q.lastOfCar.find(c.car);
            if (it != q.lastOfCar.end()) at = it->second;
        } else if (q.pending.back().car.empty()) {
            at = q.pending.size() - 1;
        }
        if (at < q.pending.size() && Replaces(q.pending[at], c)) {
            c.marker = std::max(c.marker, q.pending[at].marker);
            q.pending[at] = std::move(c);
            return;
        }
    }
    if (!c.car.empty()) q.lastOfCar[c.car] = q.pending.size();
    q.pending.push_back(std::move(c));
}

bool MarkerWanted(const CListBoxEx& list, const CarListChange& c) {
    if (c.marker == CarMarker::Always) return true;
    if (c.marker != CarMarker::IfSelected) return false;
    const int sel = list.CurrentSelection();
    return sel == -1 || sel == list.FindCarRow(platform::U16ToUtf8(c.values.name), c.values.mac);
}

void Apply(CCarInfoDlg& panel, CarListChange& c) {
    CListBoxEx& list = panel.m_list;
    CarRowValues& v = c.values;
    switch (c.kind) {
    case CarListChange::Status: {
        const int row = list.FindCarRow(platform::U16ToUtf8(v.name), v.mac);
        if (row >= 0) {
            v.state = c.events != 0 ? 3 : (c.online != 0 ? 1 : 0);
            v.value = c.value;
            list.UpdateRow(row, v);
        } else {
            v.state = c.value;
            v.value = c.value;
            v.linkKind = 0;
            list.AddRow(v);
        }
        if (MarkerWanted(list, c)) detail::SendOnlineMarker(c.record.data());
        break;
    }
    case CarListChange::Offline: {
        const int row = list.FindCarRow(platform::U16ToUtf8(v.name), v.mac);
        if (row >= 0) list.UpdateRow(row, v);
        if (c.marker == CarMarker::Always) detail::SendOfflineMarker(c.record);
        break;
    }
    case CarListChange::Add: list.AddRow(v); break;
    case CarListChange::Caption: panel.ShowCaption(c.caption); break;
    case CarListChange::OnlineCount: {
        const int rows = list.GetCount();
        const int online = c.server ? panel.MacTextCount() : CountOnlineRows(list);
        char counts[32];
        std::snprintf(counts, sizeof counts, ":%d/%d", online, rows);
        panel.ShowCaption(c.caption + platform::Utf8ToU16(counts));
        break;
    }
    case CarListChange::ResetRows: list.ResetAllRows(); break;
    case CarListChange::Redraw: list.RedrawCarRow(c.macKey, platform::U16ToUtf8(v.name)); break;
    }
}

}  // namespace

int CountOnlineRows(const CListBoxEx& list) {
    // Offline rows sort to the end.
    const int n = list.GetCount();
    int offline = 0;
    for (int i = n - 1; i >= 0; --i) {
        CarListItem* it = list.Item(i);
        if (!it || it->State != 0) break;
        ++offline;
    }
    return n - offline;
}

void PostCarListChange(CarListChange change) {
    CCarInfoDlg* panel = g_pCarInfoDlg.load();
    if (!panel) return;
    Queue& q = Q();
    if (qpwin::IsUiThread()) {
        {
            std::lock_guard<std::mutex> g(q.mu);
            EnqueueLocked(q, std::move(change));
        }
        ApplyCarListChanges(*panel);
        return;
    }
    bool post = false;
    {
        std::lock_guard<std::mutex> g(q.mu);
        EnqueueLocked(q, std::move(change));
        if (!q.due) post = q.due = true;
    }
    if (post && !::PostMessage(panel->GetSafeHwnd(), kMsgApplyCarListChanges, 0, 0)) {
        std::lock_guard<std::mutex> g(q.mu);
        q.due = false;
    }
}

void ApplyCarListChanges(CCarInfoDlg& panel) {
    Queue& q = Q();
    std::vector<CarListChange> batch;
    {
        std::lock_guard<std::mutex> g(q.mu);
        batch.swap(q.pending);
        q.lastOfCar.clear();
        q.due = false;
        q.lastApply = Clock::now();
    }
    if (g_pCarInfoDlg.load() != &panel || !::IsWindow(panel.m_list.GetSafeHwnd())) return;
    for (CarListChange& c : batch) Apply(panel, c);
}

void OnCarListApplyDue(CCarInfoDlg& panel) {
    Queue& q = Q();
    Clock::duration since;
    {
        std::lock_guard<std::mutex> g(q.mu);
        since = Clock::now() - q.lastApply;
    }
    const auto period = std::chrono::milliseconds(kCarListApplyMs);
    if (since < period) {
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(period - since).count();
        panel.SetTimer(kCarListApplyTimer, static_cast<UINT>(std::max<long long>(rest, 1)));
        return;
    }
    panel.KillTimer(kCarListApplyTimer);
    ApplyCarListChanges(panel);
}

void DropCarListChanges() {
    Queue& q = Q();
    std::lock_guard<std::mutex> g(q.mu);
    q.pending.clear();
    q.lastOfCar.clear();
    q.due = false;
}

}  // namespace qpevents
