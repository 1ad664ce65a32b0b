// A benchmark's temporary folder: made under the run's TMPDIR (else /tmp)
// with a unique name, removed with what it holds at the end of its scope,
// without a shell and without following links.
#ifndef VTL_BENCH_BENCH_TEMP_H
#define VTL_BENCH_BENCH_TEMP_H

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vtlbench {

class TempFolder {
public:
    explicit TempFolder(const char* stem) {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
        if (mkdtemp(&tmpl[0]) == nullptr) {
            perror("mkdtemp");
            exit(1);
        }
        m_path = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
        if (ec) fprintf(stderr, "could not remove %s: %s\n", m_path.c_str(), ec.message().c_str());
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace vtlbench

#endif  // VTL_BENCH_BENCH_TEMP_H
