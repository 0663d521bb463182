// pfit --batch: the workers, their pipes and the ordered JSON lines.
#include "apps/pfit/batch.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "apps/pfit/file_fit.h"
#include "apps/pfit/fit_plot.h"
#include "apps/pfit/output_file.h"
#include "fitcore/record.h"
#include "plot/fit_picture.h"

namespace pfit {

namespace {

// A worker: every step-th file from first, each as "index TAB ok TAB json" on fd when done.
void worker(const CommandLine& c,
            const FormulaModel& formula,
            std::size_t first,
            std::size_t step,
            int fd) {
  // Worker `first` of `step` takes the files first, first + step and so on: with 7 files and 3
  // workers, worker 1 takes files 1 and 4. run_batch walks the same stride to find the files a
  // worker left, so the two loops must agree.
  for (std::size_t i = first; i < c.files.size(); i += step) {
    const FileFit f = fit_file(c.files[i], formula, c);
    fitcore::Json record = file_record(f, formula, c);
    bool ok = f.ok();
    if (!c.plots.empty() && f.read && f.result.fitted) {
      const std::string stem = std::filesystem::path(f.file).stem().string();
      const std::string path = (std::filesystem::path(c.plots) / (stem + ".pdf")).string();
      std::string error;
      if (write_fit_plot(f, formula, path, error)) {
        record["plot"] = path;
      } else {
        record["plot_error"] = error;
        ok = false;
      }
    }
    // The newline ends the message and the parent splits on it, so the JSON must stay on one line.
    const std::string line =
        std::to_string(i) + (ok ? "\t1\t" : "\t0\t") + fitcore::json_line(record) + "\n";
    if (!write_all(fd, line)) return;
  }
}

// Why a worker ended, for the records of the files it left.
std::string worker_end(int status) {
  // WTERMSIG holds a signal number only when WIFSIGNALED is true, and WEXITSTATUS only after a
  // normal exit, hence the order of the tests.
  if (WIFSIGNALED(status)) {
    return std::string("the worker process was killed by signal ") +
           std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
           ") before it finished this file";
  }
  return "the worker process ended with status " + std::to_string(WEXITSTATUS(status)) +
         " before it finished this file";
}

// The values and errors of the free parameters of every file, from the records in the order of
// the files, for the overview of the batch.
class SeriesOfFits {
 public:
  SeriesOfFits(const FormulaModel& formula, std::size_t files) {
    for (const std::string& name : formula.parameter_names()) {
      plot::ParameterSeries s;
      s.name = name;
      // NaN marks a file without a value, so a failed fit or a fixed parameter is never taken for
      // a fitted 0.
      s.value.assign(files, std::nan(""));
      s.error.assign(files, std::nan(""));
      series_.push_back(std::move(s));
    }
    free_.assign(series_.size(), false);
  }

  // Takes the record (one JSON line) of file i.
  void take(std::size_t i, const std::string& line) {
    // With exceptions off, text that is not JSON gives a discarded value, and the record is passed
    // over instead of ending the batch.
    const fitcore::Json j = fitcore::Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("parameters") || !j["parameters"].is_array()) return;
    for (const auto& p : j["parameters"]) {
      if (!p.is_object() || !p.contains("name") || !p["name"].is_string()) continue;
      for (std::size_t k = 0; k < series_.size(); ++k) {
        if (series_[k].name != p["name"].get<std::string>() || i >= series_[k].value.size()) {
          continue;
        }
        // The name has matched, so the search ends here; a parameter that was not free keeps its
        // NaN for this file.
        if (p.value("state", "") != "free") break;
        free_[k] = true;
        if (p.contains("value") && p["value"].is_number()) series_[k].value[i] = p["value"];
        if (p.contains("error") && p["error"].is_number()) series_[k].error[i] = p["error"];
        break;
      }
    }
  }

  // The series of the parameters that were free in some fit, in the formula's order.
  std::vector<plot::ParameterSeries> free_series() const {
    std::vector<plot::ParameterSeries> out;
    for (std::size_t k = 0; k < series_.size(); ++k) {
      if (free_[k]) out.push_back(series_[k]);
    }
    return out;
  }

 private:
  std::vector<plot::ParameterSeries> series_;
  std::vector<bool> free_;
};

}  // namespace

// Forks the workers, each with its own pipe, and collects their lines with poll in whatever order
// they come. Lines wait in a map until all earlier files are written, so the output follows the
// order of the files. Files still without a line once the workers have ended get an error record.
int run_batch(const CommandLine& c, const FormulaModel& formula) {
  const std::size_t n = c.files.size();
  std::string error;
  if (!c.plots.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(c.plots, ec);
    if (ec) {
      std::fprintf(stderr,
                   "pfit: cannot make the plot directory %s: %s\n",
                   c.plots.c_str(),
                   ec.message().c_str());
      return 1;
    }
  }
  const bool to_stdout = c.results.empty() || c.results == "-";
  OutputFile results;
  if (!to_stdout && !results.open(c.results, error)) {
    std::fprintf(stderr, "pfit: %s\n", error.c_str());
    return 1;
  }
  const std::size_t jobs = std::min(static_cast<std::size_t>(c.jobs), n);
  // Text still in the stdio buffers would be copied into each child by fork and could come out
  // twice.
  std::fflush(nullptr);
  struct Worker {
    pid_t pid = -1;
    int fd = -1;
    std::string partial;  // a line not yet complete
  };
  std::vector<Worker> workers(jobs);
  for (std::size_t w = 0; w < jobs; ++w) {
    int fd[2];
    if (::pipe(fd) != 0) {
      std::fprintf(stderr, "pfit: cannot make a pipe for a worker: %s\n", std::strerror(errno));
      return 1;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::fprintf(stderr, "pfit: cannot start a worker: %s\n", std::strerror(errno));
      return 1;
    }
    if (pid == 0) {
      ::close(fd[0]);
      // The child inherits the read ends of the earlier workers' pipes. Kept open, they would
      // leave those pipes with a reader even after the parent is gone.
      for (std::size_t k = 0; k < w; ++k) ::close(workers[k].fd);
      worker(c, formula, w, jobs, fd[1]);
      ::close(fd[1]);
      ::_exit(0);
    }
    ::close(fd[1]);
    // The parent's copy of the write end is closed by now; otherwise read would never report the
    // end of this pipe and the loop below would not finish.
    workers[w].pid = pid;
    workers[w].fd = fd[0];
  }

  std::map<std::size_t, std::pair<bool, std::string>> waiting;  // done, not yet written
  std::size_t next = 0;
  bool all_ok = true;
  bool written = true;
  // On standard output the first failure is reported once and later lines are dropped. For a
  // results file, failure is looked at only in commit.
  auto emit = [&](const std::string& line) {
    if (to_stdout) {
      if (written && !write_all(STDOUT_FILENO, line)) {
        written = false;
        std::fprintf(stderr, "pfit: cannot write standard output: %s\n", std::strerror(errno));
      }
    } else {
      results.write(line);
    }
  };
  SeriesOfFits series(formula, c.plots.empty() ? 0 : n);
  auto drain = [&] {
    // The map is sorted by index, so its first entry is the only candidate. With next = 2, lines
    // for files 3 and 4 stay until 2 arrives, then all three go out.
    while (!waiting.empty() && waiting.begin()->first == next) {
      if (!waiting.begin()->second.first) all_ok = false;
      if (!c.plots.empty()) series.take(next, waiting.begin()->second.second);
      emit(waiting.begin()->second.second);
      waiting.erase(waiting.begin());
      ++next;
    }
  };
  std::size_t open = jobs;
  std::vector<pollfd> fds(jobs);
  while (open > 0) {
    // A finished worker has fd -1, which poll ignores, so its slot can stay in the array.
    for (std::size_t w = 0; w < jobs; ++w) fds[w] = {workers[w].fd, POLLIN, 0};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t w = 0; w < jobs; ++w) {
      Worker& wk = workers[w];
      // Any event leads to a read, not just POLLIN: a hang-up without data must reach the read
      // that returns 0 and closes the pipe.
      if (wk.fd < 0 || fds[w].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(wk.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(wk.fd);
        wk.fd = -1;
        --open;
        continue;
      }
      // A read can stop in the middle of a line or bring several; the unfinished tail stays in
      // partial for the next read.
      wk.partial.append(buffer, static_cast<std::size_t>(got));
      std::size_t end;
      while ((end = wk.partial.find('\n')) != std::string::npos) {
        const std::string line = wk.partial.substr(0, end + 1);
        wk.partial.erase(0, end + 1);
        const std::size_t tab = line.find('\t');
        // Starting at n makes an index that cannot be parsed fail the range test below.
        std::size_t index = n;
        std::from_chars(line.data(), line.data() + tab, index);
        if (tab == std::string::npos || index >= n || line.size() < tab + 3) continue;
        // For "12 TAB 1 TAB json", tab is 2, the flag is at 3 and the JSON starts at 5. It keeps
        // its newline, so emit adds none.
        waiting[index] = {line.compare(tab + 1, 1, "1") == 0, line.substr(tab + 3)};
      }
      drain();
    }
  }
  // A worker that died leaves its files without a line: they get one now, saying why.
  for (std::size_t w = 0; w < jobs; ++w) {
    int status = 0;
    while (::waitpid(workers[w].pid, &status, 0) < 0 && errno == EINTR) {
    }
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    for (std::size_t i = w; i < n; i += jobs) {
      // Below next the record is already written; in the map it arrived but waits behind a gap.
      if (i < next || waiting.count(i) != 0) continue;
      if (clean) status = 0;
      fitcore::Json j;
      j["file"] = c.files[i];
      if (!fitcore::valid_utf8(c.files[i])) j["file_bytes"] = fitcore::escaped_bytes(c.files[i]);
      j["model"] = formula.text();
      j["error"] = clean ? std::string("the worker process ended before it finished this file")
                         : worker_end(status);
      waiting[i] = {false, fitcore::json_line(j) + "\n"};
    }
    // A bad end fails the batch even when all of this worker's lines had arrived.
    if (!clean) all_ok = false;
  }
  // Each index from next on now has an entry, so this writes all that is left.
  drain();
  // The overview of the batch: each free parameter against the file's index.
  if (!c.plots.empty()) {
    const std::string path = (std::filesystem::path(c.plots) / "overview.pdf").string();
    const std::string title =
        "pfit: " + std::to_string(n) + (n == 1 ? " file, " : " files, ") + formula.text();
    if (!plot::write_parameter_overview(series.free_series(), title, path, error)) {
      std::fprintf(stderr, "pfit: %s\n", error.c_str());
      all_ok = false;
    }
  }
  // The commit comes after the last drain, since lines are still written there; its failure alone
  // makes the exit status 1.
  if (!to_stdout && !results.commit(error)) {
    std::fprintf(stderr, "pfit: %s\n", error.c_str());
    written = false;
  }
  return all_ok && written ? 0 : 1;
}

}  // namespace pfit
