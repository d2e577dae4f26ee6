// The loopback listener of the OAuth 2.0 consent (THTTPServerThread): serves
// one browser redirect, takes the authorization code from it and answers with
// a short page.
#pragma once

#include <shared_mutex>
#include <string>

#include "foundation/classes.h"

class THTTPServerThread : public TThread {
public:
    // Starts at once, listening on 127.0.0.1 and port.
    explicit THTTPServerThread(int port);
    ~THTTPServerThread() override;

    virtual void SetDone(bool value);
    virtual bool GetDone();
    virtual void SetAuthCode(const std::string& code);
    virtual std::string GetAuthCode();
    // True once the listening socket is bound (false after a bind failure).
    bool Listening();

    // The reply page for a redirect with or without a code.
    static std::string ReplyPage(bool withCode);
    static std::string ReplyHeader(size_t pageLength);

protected:
    void Execute() override;

private:
    std::shared_mutex lock_;
    int port_;
    std::string authCode_;
    bool done_ = false;
    bool listening_ = false;
    int listener_ = -1;
};
