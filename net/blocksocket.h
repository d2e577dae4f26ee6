// The socket of one client connection as the system's hooks see it: status
// events (create, connect, close, error), the data monitor, and the last error.
#pragma once

#include <functional>
#include <string>

#include "foundation/classes.h"

// Reasons of a socket status event, in the order their names are traced.
enum THookSocketReason : int {
    HR_ResolvingBegin = 0,
    HR_ResolvingEnd,
    HR_SocketCreate,
    HR_SocketClose,
    HR_Bind,
    HR_Connect,
    HR_CanRead,
    HR_CanWrite,
    HR_Listen,
    HR_Accept,
    HR_ReadCount,
    HR_WriteCount,
    HR_Wait,
    HR_Error
};
extern const char* const HookSocketReasonNames[14];

class TBlockSocket;
using THookSocketStatus = std::function<void(TObject* Sender, THookSocketReason Reason, const std::string& Value)>;
// Buffer is null for data written while the client logs in: the monitor gets
// only its length, so no handler can see a credential.
using THookMonitor = std::function<void(TObject* Sender, bool Writing, const void* Buffer, int Len)>;

class TBlockSocket : public TObject {
public:
    TBlockSocket() = default;
    TBlockSocket(const TBlockSocket&) = delete;
    TBlockSocket& operator=(const TBlockSocket&) = delete;
    // Tells whoever hooked the socket that it is gone.
    ~TBlockSocket() override {
        if (OnRelease) OnRelease(this);
    }
    const char* ClassName() const noexcept override { return "TBlockSocket"; }

    THookSocketStatus OnStatus;
    THookMonitor OnMonitor;
    // Set by the descriptor that hooked the socket.
    std::function<void(TBlockSocket*)> OnRelease;

    // The OS error number of the last failure, else the library's result code;
    // 0 for a refusal by the peer without a transport error.
    int LastError = 0;
    std::string LastErrorDesc;
    // Set by the client from the start to the end of its login.
    bool LoginPhase = false;

    void DoStatus(THookSocketReason reason, const std::string& value) {
        if (OnStatus) OnStatus(this, reason, value);
    }
    void DoMonitor(bool writing, const void* buffer, int len) {
        if (!OnMonitor || len <= 0) return;
        if (writing && LoginPhase) buffer = nullptr;
        OnMonitor(this, writing, buffer, len);
    }
    void ResetLastError() {
        LastError = 0;
        LastErrorDesc.clear();
    }
};
