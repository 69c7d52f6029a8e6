#pragma once
// `kav alpha job`: submit a command as a Slurm batch job through `sbatch` (optionally in
// an Apptainer container, optionally with job ports published through the tunnel server)
// and list queued jobs through `squeue`. Both only run Slurm's own programs from PATH.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "cli/command.hpp"
#include "cli/global.hpp"

namespace kav::cli {

struct JobRunCmd {
  explicit JobRunCmd(Global& g, ProcessRunner& r = DefaultProcessRunner())
      : global(g), runner(&r) {}

  Global& global;
  std::string slurm;
  std::string name;
  std::vector<std::string> preRun;
  std::vector<std::uint64_t> http;
  std::string image;
  bool dryRun = false;    // --dry-run: print the sbatch command and script, run nothing
  ProcessRunner* runner;  // starts squeue and sbatch

  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};

struct JobLsCmd {
  explicit JobLsCmd(Global& g, ProcessRunner& r = DefaultProcessRunner()) : global(g), runner(&r) {}

  Global& global;
  std::string slurm;
  std::string name;
  ProcessRunner* runner;  // starts squeue and sbatch

  Result<void> Run(Command& cmd, const std::vector<std::string>& args);
};

/// The "job" group with its `run` and `ls` commands. runner starts squeue and sbatch
/// (the real processes unless a test passes its own).
std::unique_ptr<Command> NewJobCmd(Global& global, ProcessRunner& runner = DefaultProcessRunner());
std::unique_ptr<Command> NewJobRunCmd(Global& global,
                                      ProcessRunner& runner = DefaultProcessRunner());
std::unique_ptr<Command> NewJobLsCmd(Global& global,
                                     ProcessRunner& runner = DefaultProcessRunner());

/// The characters of generated job names: the consonants but y, then 2 and 4 to 9.
inline constexpr std::string_view kJobNameAlphabet = "bcdfghjklmnpqrstvwxz2456789";

/// An 8-character job name drawn uniformly from kJobNameAlphabet.
std::string randomJobName(std::mt19937_64& rng);
/// The same from the process's clock-seeded generator (not thread-safe; no security role).
std::string randomJobName();

/// The arguments a --slurm value stands for: split at every single blank (two blanks in
/// a row give an empty argument); an empty value gives none.
std::vector<std::string> slurmPieces(const std::string& slurm);

/// The tunnel lines that publish each port of the job, joined with line feeds; prints
/// one "You're ready to go live at ..." line per port to out.
std::string buildHTTP(std::ostream& out, const std::vector<std::uint64_t>& ports,
                      const std::string& name);

/// The job's command line: the arguments joined with blanks, behind
/// "apptainer run docker://IMAGE " when an image is given. Not quoted: the job's shell
/// splits and interprets the line.
std::string buildCommand(const std::string& image, const std::vector<std::string>& args);

/// s as one POSIX shell word: as it is when it holds only characters no shell treats
/// specially, else in single quotes (a quote inside as '\'').
std::string shellQuote(std::string_view s);

/// The batch script: "#!/bin/sh", the pre-run actions, the tunnel lines and the command
/// line, each part followed by a line feed.
std::string buildScript(const std::vector<std::string>& preRun, const std::string& tunnels,
                        const std::string& command);

}  // namespace kav::cli
