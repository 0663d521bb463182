// pfit --batch: the options, the workers and the ordered JSON lines.
#include "apps/pfit/batch.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

#include "apps/pfit/column_reader.h"
#include "apps/pfit/pfit_program.h"
#include "fitpkg/velmor.h"

namespace pfit {

namespace {

using Json = nlohmann::ordered_json;

bool parse_count(std::string_view s, int low, int high, int& v) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && v >= low && v <= high;
}

// Writes all of text to fd.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Why a file was not fitted: the package's console lines of the attempt, without the menu,
// the prompts and the progress lines.
std::string reason_from(const std::string& transcript) {
  std::string reason;
  std::size_t at = 0;
  while (at < transcript.size()) {
    std::size_t end = transcript.find('\n', at);
    if (end == std::string::npos) end = transcript.size();
    std::string line = transcript.substr(at, end - at);
    at = end + 1;
    const auto prompt = line.rfind("pfit>");
    if (prompt != std::string::npos) line = line.substr(prompt + 5);
    const auto first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    line = line.substr(first, line.find_last_not_of(' ') - first + 1);
    for (const char* skip :
         {"TYPE HELP OR OPTION", "FITTING", ".....ENDED", "version", "THERE ARE", "%PGPLOT"}) {
      if (line.find(skip) != std::string::npos) line.clear();
    }
    if (line.empty()) continue;
    if (!reason.empty()) reason += "; ";
    reason += line;
  }
  return reason.empty() ? "no fit was made" : reason;
}

// The line of file i: the fit's record with the file name, or the file name and the reason.
std::string result_line(const std::string& file,
                        const std::string& record,
                        const std::string& transcript) {
  Json line = {{"file", file}};
  if (record.empty()) {
    line["error"] = reason_from(transcript);
  } else {
    const Json fit = Json::parse(record);
    // A worker's running fit number depends on how the files were shared out: left out.
    for (auto it = fit.begin(); it != fit.end(); ++it) {
      if (it.key() != "fit_number") line[it.key()] = it.value();
    }
  }
  return line.dump();
}

// A worker: the package's start-up once, then every n-th file from `first`, each from the start
// values. Each line goes to fd as "index TAB fitted (1 or 0) TAB json" as soon as its file is
// done.
void worker(const BatchOptions& b, std::size_t first, std::size_t step, int fd) {
  // The package's console lines outside the scripts (closing plot files) are not the batch's
  // output: only the pipe is.
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
  // The start-up's plot units draw nowhere; the PDF kind applies to the files of --plots.
  std::string transcript;
  fitpkg::velmor_script("pfit", read_data, formula_residuals, "", transcript);
  setenv("PGPLOT_ZOR_DEV_2", "/PDF", 1);
  const auto npar = static_cast<std::size_t>(fitpkg::user_blocks().tnpar);
  std::vector<float> start(npar), steps(npar);
  fitpkg::get_parameters(start, steps);
  for (std::size_t i = first; i < b.files.size(); i += step) {
    const std::string& file = b.files[i];
    std::string line;
    bool fitted = false;
    // The file name travels on the command line of R, which holds 80 characters.
    if (file.size() > 78) {
      Json j = {{"file", file}, {"error", "file name longer than 78 characters"}};
      line = j.dump();
    } else {
      fitpkg::set_parameters(start, steps);
      transcript.clear();
      fitpkg::velmor_script("pfit",
                            read_data,
                            formula_residuals,
                            "R " + file + "\nF " + std::to_string(b.evals) + " N\n",
                            transcript);
      const std::string record = fitpkg::last_fit_record();
      line = result_line(file, record, transcript);
      fitted = !record.empty();
      if (!record.empty() && !b.plots.empty()) {
        const std::string stem = std::filesystem::path(file).stem().string();
        std::string plot_transcript;
        if (fitpkg::hardcopy_file((std::filesystem::path(b.plots) / stem).string())) {
          fitpkg::velmor_script("pfit", read_data, formula_residuals, "P 0\n", plot_transcript);
        }
      }
    }
    if (!write_all(fd, std::to_string(i) + (fitted ? "\t1\t" : "\t0\t") + line + "\n")) break;
  }
  if (!b.plots.empty()) fitpkg::hardcopy_file("");
}

}  // namespace

bool take_batch_options(
    int argc, char* argv[], BatchOptions& b, std::vector<char*>& rest, std::string& error) {
  bool in_files = false;
  bool batch_only = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = std::string(a) + " wants a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string v;
    if (i > 0 && a == "--batch") {
      b.on = in_files = true;
    } else if (i > 0 && (a == "--results" || a == "--plots")) {
      in_files = false;
      batch_only = true;
      if (!value(a == "--results" ? b.results : b.plots)) return false;
    } else if (i > 0 && (a == "-j" || a == "--evals")) {
      in_files = false;
      batch_only = true;
      if (!value(v)) return false;
      const bool jobs = a == "-j";
      if (!parse_count(v, 1, jobs ? 256 : 1000000, jobs ? b.jobs : b.evals)) {
        error = std::string(a) + " wants a whole number " + (jobs ? "1..256" : "1..1000000") +
                ": '" + v + "'";
        return false;
      }
    } else if (in_files && !a.empty() && a[0] != '-') {
      b.files.emplace_back(a);
    } else {
      in_files = false;
      rest.push_back(argv[i]);
      // An option's value that follows it stays with it.
      if ((a == "-m" || a == "-p" || a == "-c" || a == "--bin") && i + 1 < argc) {
        rest.push_back(argv[++i]);
      }
    }
  }
  if (batch_only && !b.on) {
    error = "--results, --plots, -j and --evals go with --batch";
    return false;
  }
  if (b.on && b.files.empty()) {
    error = "--batch wants at least one data file";
    return false;
  }
  return true;
}

int run_batch(const BatchOptions& b) {
  // Workers draw nowhere but the PDF files of --plots.
  setenv("PGPLOT_ZOR_DEV_1", "/NULL", 1);
  setenv("PGPLOT_ZOR_DEV_2", "/NULL", 1);
  // Each worker's records go into the lines, not into results files of its own.
  fitpkg::user_settings().results = 2;
  if (!b.plots.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(b.plots, ec);
    if (ec) return usage_error("cannot make the plot directory " + b.plots);
  }
  std::FILE* out = stdout;
  if (!b.results.empty()) {
    out = std::fopen(b.results.c_str(), "w");
    if (out == nullptr) return usage_error("cannot write " + b.results);
  }
  const std::size_t n = b.files.size();
  const auto jobs = std::min(static_cast<std::size_t>(b.jobs), n);
  std::fflush(nullptr);
  std::vector<pollfd> pipes;
  std::vector<pid_t> children;
  for (std::size_t w = 0; w < jobs; ++w) {
    int fd[2];
    if (::pipe(fd) != 0) return usage_error("cannot make a pipe for a worker");
    const pid_t pid = ::fork();
    if (pid < 0) return usage_error("cannot start a worker");
    if (pid == 0) {
      ::close(fd[0]);
      for (const pollfd& p : pipes) ::close(p.fd);
      worker(b, w, jobs, fd[1]);
      ::close(fd[1]);
      std::fflush(nullptr);
      ::_exit(0);
    }
    ::close(fd[1]);
    pipes.push_back({fd[0], POLLIN, 0});
    children.push_back(pid);
  }

  // Lines are written in the order of the files: each as soon as every one before it is done.
  std::map<std::size_t, std::string> waiting;
  std::vector<std::string> partial(jobs);
  std::size_t next = 0;
  bool all_fitted = true;
  bool written = true;
  // Writes every waiting line whose turn has come.
  auto drain = [&] {
    while (!waiting.empty() && waiting.begin()->first == next) {
      const std::string& j = waiting.begin()->second;
      written = std::fputs(j.c_str(), out) >= 0 && std::fputc('\n', out) != EOF &&
                std::fflush(out) == 0 && written;
      waiting.erase(waiting.begin());
      ++next;
    }
  };
  std::size_t open = jobs;
  while (open > 0) {
    if (::poll(pipes.data(), pipes.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t w = 0; w < jobs; ++w) {
      pollfd& p = pipes[w];
      if (p.fd < 0 || p.revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(p.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open;
        continue;
      }
      partial[w].append(buffer, static_cast<std::size_t>(got));
      std::size_t end;
      while ((end = partial[w].find('\n')) != std::string::npos) {
        const std::string line = partial[w].substr(0, end);
        partial[w].erase(0, end + 1);
        // "index TAB fitted TAB json"
        const std::size_t tab = line.find('\t');
        std::size_t index = 0;
        std::from_chars(line.data(), line.data() + tab, index);
        if (line.compare(tab + 1, 1, "1") != 0) all_fitted = false;
        waiting[index] = line.substr(tab + 3);
        drain();
      }
    }
  }
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  // A worker that died leaves its files without a line: they get one now.
  for (std::size_t i = next; i < n; ++i) {
    if (waiting.count(i) == 0) {
      all_fitted = false;
      waiting[i] = Json({{"file", b.files[i]}, {"error", "the worker ended before it"}}).dump();
    }
  }
  drain();
  if (out != stdout && std::fclose(out) != 0) written = false;
  return all_fitted && written ? 0 : 1;
}

}  // namespace pfit
