// Stands in for a batch process in the scheduler's end-to-end tests: records how
// it was started and ends. It appends one block per start, written in a single
// call, to the file named by ORVEL_RECORDER_FILE:
//   BEGIN <pid>
//   cwd=<working folder>
//   password_env=<value of ORVEL_ADMIN_PASSWORD, or the word unset>
//   ftp_env=<value of ORVEL_DEFAULT_FTP, or the word unset>
//   fds=<open descriptors, comma-separated>
//   arg=<argument>        (one line per argument, the program first)
//   END
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const char* file = std::getenv("ORVEL_RECORDER_FILE");
    if (!file || !*file) return 2;
    std::string block = "BEGIN " + std::to_string(::getpid()) + "\n";
    char cwd[PATH_MAX];
    block += "cwd=" + std::string(::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    const char* pw = std::getenv("ORVEL_ADMIN_PASSWORD");
    block += "password_env=" + std::string(pw ? pw : "unset") + "\n";
    const char* ftp = std::getenv("ORVEL_DEFAULT_FTP");
    block += "ftp_env=" + std::string(ftp ? ftp : "unset") + "\n";
    std::vector<int> fds;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        int own = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            int fd = std::atoi(e->d_name);
            if (fd != own) fds.push_back(fd);
        }
        ::closedir(d);
    }
    std::sort(fds.begin(), fds.end());
    block += "fds=";
    for (size_t i = 0; i < fds.size(); ++i) block += (i ? "," : "") + std::to_string(fds[i]);
    block += "\n";
    for (int i = 0; i < argc; ++i) block += "arg=" + std::string(argv[i]) + "\n";
    block += "END\n";
    int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 3;
    bool ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    ::close(fd);
    return ok ? 0 : 4;
}
