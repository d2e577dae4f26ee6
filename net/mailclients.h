// The system's protocol clients on the libcurl adapter: SMTP and IMAP with an
// XOAUTH2 login of their own (TVSMTPSend, TVIMAPSend), POP3 and FTP with the
// library's login (TPOP3Send, TFTPSend), and the HTTP client a web descriptor
// holds (THTTPSend). A successful Login leaves a logged-in connection in the
// handle that the client's later commands and transfers use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/classes.h"
#include "net/curlclient.h"

class TVOAuth2;

class TNetClient : public TCurlClient {
public:
    const char* ClassName() const noexcept override { return "TNetClient"; }

    std::string TargetHost;
    std::string TargetPort;
    std::string UserName;
    std::string Password;
    bool AutoTLS = false;     // STARTTLS when offered
    bool RequireTLS = false;  // STARTTLS or fail
    bool FullSSL = false;     // implicit TLS from the start
    // The last reply of the control connection, all its lines.
    std::string FullResult() const;

    virtual bool Login() = 0;
    // Closes the connection (the library says goodbye: QUIT / LOGOUT).
    virtual void Logout();
    // Re-applies the options of the last successful login, so that the next
    // transfer reuses its connection.
    void ApplyLoginOptions();

protected:
    virtual const char* PlainScheme() const = 0;
    virtual const char* TLSScheme() const = 0;
    std::string BaseUrl() const;
    // Reset, URL, TLS switches; credentials when given.
    void Configure(const std::string& path, bool withCredentials);
    bool withCredentials_ = false;
};

class TVSMTPSend : public TNetClient {
public:
    const char* ClassName() const noexcept override { return "TVSMTPSend"; }
    TVOAuth2* Auth = nullptr;  // borrowed
    bool ESMTP = true;
    bool AuthDone = false;
    bool SizeFlag = false;
    int64_t MaxSize = 0;
    TStringList ESMTPcap;

    // Connects (greeting, EHLO, STARTTLS as switched and EHLO again) and
    // authenticates on that connection, with the mechanisms its last EHLO
    // offers; the message's commands follow on it.
    bool Login() override;
    bool AuthXOAuth2();
    int SendXOAuth2(const std::string& token);

    // The message on the logged-in connection, step by step: true when the
    // server took the step; its reply is then in ReplyLines and ResultCode.
    // internationalised: some address of the envelope is not ASCII (SMTPUTF8).
    bool MailFrom(const std::string& address, int64_t size, bool internationalised);
    bool MailTo(const std::string& address);
    // DATA, the message (dot-stuffed) and its end.
    bool MailData(const std::string& message);
    // One command line; the code of its reply, 0 when none came (the socket's
    // error tells why).
    int Command(const std::string& line);
    int ResultCode() const { return resultCode_; }
    // QUIT, then the connection closes.
    void Logout() override;

protected:
    const char* PlainScheme() const override { return "smtp"; }
    const char* TLSScheme() const override { return "smtps"; }

private:
    bool Connect();
    int ReadReply();
    // One SASL exchange: the AUTH line, then an answer to each challenge while
    // `answer` gives one. Another connection when the server dropped this one
    // after refusing a mechanism.
    int Authenticate(const std::string& command,
                     const std::function<bool(const std::string& challenge, std::string& answer)>& answer = nullptr);
    int Converse(const std::string& command,
                 const std::function<bool(const std::string& challenge, std::string& answer)>& answer);
    bool TryMechanism(const std::string& mech);
    // SendRaw without the exception: false when the connection failed.
    bool Send(const std::string& data);
    void ProtocolError(CURLcode code, const std::string& description);
    int resultCode_ = 0;
    bool alive_ = false;    // connected, and no send or receive failed since
    bool refused_ = false;  // a mechanism was refused on this connection
};

class TVIMAPSend : public TNetClient {
public:
    const char* ClassName() const noexcept override { return "TVIMAPSend"; }
    TVOAuth2* Auth = nullptr;  // borrowed
    bool AuthDone = false;
    TStringList IMAPcap;
    std::string SelectedFolder;
    int SelectedCount = 0, SelectedRecent = 0, SelectedUIDvalidity = 0;

    bool Login() override;
    bool AuthOAuth2();
    std::string SendXOAuth2(const std::string& token);
    // One tagged command; the untagged and continuation lines in Lines, the
    // tagged reply in LastTagged; returns its result word (OK, NO, BAD or empty).
    std::string Command(const std::string& command);
    bool FindCap(const std::string& cap) const;
    std::vector<std::string> Lines;
    std::string LastTagged;
    void Logout() override;

protected:
    const char* PlainScheme() const override { return "imap"; }
    const char* TLSScheme() const override { return "imaps"; }

private:
    int tag_ = 0;
};

class TPOP3Send : public TNetClient {
public:
    const char* ClassName() const noexcept override { return "TPOP3Send"; }
    bool Login() override;
    // One command on the logged-in connection (LIST, STAT, RETR n, DELE n...);
    // the body of a multi-line answer in Body.
    bool Command(const std::string& command, std::string& body);
    // RETR of one message by its URL, so the library takes the dot-stuffing off.
    bool Retrieve(int number, std::string& body);

protected:
    const char* PlainScheme() const override { return "pop3"; }
    const char* TLSScheme() const override { return "pop3s"; }

private:
    // Runs the transfer set up; a multi-line reply goes to body. A body over
    // the message limit, or one the server cut by closing the connection,
    // fails and ends the connection.
    bool Transfer(std::string& body, bool multi);
};

class TFTPSend : public TNetClient {
public:
    // TLS 1.3 servers send session tickets on the data connection that an
    // upload never reads; closing it then resets the connection and the server
    // loses the end of the file (measured with vsftpd): FTPS stays at TLS 1.2.
    TFTPSend() { TLS.MaxVersion = CURL_SSLVERSION_MAX_TLSv1_2; }
    const char* ClassName() const noexcept override { return "TFTPSend"; }
    bool Login() override;
    bool ChangeWorkingDir(const std::string& dir);
    // The size the server reports (SIZE), -1 when none.
    int64_t FileSize(const std::string& name);
    bool StoreFile(const std::string& name, const std::string& data);
    bool RetrieveFile(const std::string& name, std::string& data);
    const std::string& CurrentDir() const { return dir_; }

protected:
    const char* PlainScheme() const override { return "ftp"; }
    const char* TLSScheme() const override { return "ftps"; }

private:
    std::string PathUrl(const std::string& name) const;
    std::string dir_;
};

// The HTTP client of a web descriptor: it only holds the target; the request
// routines connect by URL.
class THTTPSend : public TNetClient {
public:
    const char* ClassName() const noexcept override { return "THTTPSend"; }
    bool Login() override { return true; }

protected:
    const char* PlainScheme() const override { return "http"; }
    const char* TLSScheme() const override { return "https"; }
};
