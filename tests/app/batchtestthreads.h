// Batch threads for the supervision tests: each implements the interface that
// batch mode supervises (running flag, attachment id, termination) with one
// behaviour.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "fbclient/ibsql.h"
#include "dbservices/orvdb.h"
#include "app/unitorvelservicesapp.h"

namespace apptest {

enum class TTestThreadKind {
    EndsAfter,                 // works durationMs, then ends (ends early when asked)
    StopsWhenAsked,            // runs until asked to terminate
    IgnoresUntilDisconnected,  // connects, then ignores termination until its attachment is gone
    NeverStops,                // ignores everything until ReleaseNeverStopping()
    Synchronizes,              // hands count steps to the main thread, then ends
    FailsOnItsWayOut,          // its work raises before it clears the running flag
};

inline std::atomic<bool>& NeverStoppingReleased() {
    static std::atomic<bool> released{false};
    return released;
}

struct TTestThreadSettings {
    TTestThreadKind Kind = TTestThreadKind::EndsAfter;
    int DurationMs = 500;
    int Count = 50;
    std::string DBName, User, Password;
    // Counters the test reads after the thread is gone (Synchronizes).
    std::shared_ptr<std::atomic<int>> Served = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> ServedOnMain = std::make_shared<std::atomic<int>>(0);
};

class TTestLoteThread : public TDBExecLoteThreadBase {
public:
    explicit TTestLoteThread(const TTestThreadSettings& s) : s_(s) {}
    ~TTestLoteThread() override {
        // Execute uses the members: it must have ended before they go.
        Terminate();
        if (!abandonedByTest_) WaitFor();
    }

    std::atomic<int64_t> AttachmentSeen{-1};
    std::atomic<bool> SawDisconnect{false};
    void MarkAbandoned() { abandonedByTest_ = true; }

protected:
    void Execute() override {
        if (s_.Kind == TTestThreadKind::FailsOnItsWayOut) throw Exception("fallo de prueba");
        try {
            Work();
        } catch (...) {}
        SetRunning(false);
    }

private:
    void Work() {
        using namespace std::chrono;
        switch (s_.Kind) {
            case TTestThreadKind::EndsAfter: {
                auto end = steady_clock::now() + milliseconds(s_.DurationMs);
                while (!Terminated() && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(10));
                break;
            }
            case TTestThreadKind::StopsWhenAsked:
                while (!Terminated()) std::this_thread::sleep_for(milliseconds(10));
                break;
            case TTestThreadKind::IgnoresUntilDisconnected: {
                TOrvDB db(s_.DBName, s_.User, "", s_.Password, "", true, false);
                SetConnectionID(db.ConnectionID());
                AttachmentSeen = db.ConnectionID();
                try {
                    for (;;) {
                        TIBSQL& st = *db.DefaultROSql();
                        st.Close();
                        st.SetSQLText("select 1 from RDB$DATABASE");
                        st.ExecQuery();
                        st.Close();
                        std::this_thread::sleep_for(milliseconds(50));
                    }
                } catch (...) { SawDisconnect = true; }
                break;
            }
            case TTestThreadKind::NeverStops:
                while (!NeverStoppingReleased()) std::this_thread::sleep_for(milliseconds(10));
                break;
            case TTestThreadKind::FailsOnItsWayOut:
                break;
            case TTestThreadKind::Synchronizes:
                for (int i = 0; i < s_.Count && !Terminated(); ++i) {
                    TThread::Synchronize([this] {
                        ++*s_.Served;
                        if (IsMainThread()) ++*s_.ServedOnMain;
                    });
                }
                break;
        }
    }

    TTestThreadSettings s_;
    bool abandonedByTest_ = false;
};

inline TDBExecLoteThreadFactory TestThreadFactory(TTestThreadSettings s, TTestLoteThread** last = nullptr) {
    return [s, last](const TOrvelServicesParams& p) -> std::unique_ptr<TDBExecLoteThreadBase> {
        TTestThreadSettings settings = s;
        if (settings.DBName.empty()) settings.DBName = p.DBName();
        if (settings.User.empty()) settings.User = p.UserName();
        if (settings.Password.empty()) settings.Password = p.Password();
        auto t = std::make_unique<TTestLoteThread>(settings);
        if (last) *last = t.get();
        t->Start();
        return t;
    };
}

}  // namespace apptest
