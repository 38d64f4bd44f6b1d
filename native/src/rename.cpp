#include "rename.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

#include "files.hpp"
#include "platform/fs.hpp"
#include "text.hpp"
#include "watcher_photo.hpp"

namespace snapvale {

namespace {

namespace fs = std::filesystem;

bool is_ascii_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

using platform::move_no_replace;

// Held by every apply and by the clean-up before a plan, so that the clean-up never moves a
// file that an apply of this process has just staged.
std::mutex& staging_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The target that a staged name holds: the name before ".snvale_tmp_{n}".
std::optional<std::string> staged_target(std::string_view name) {
  auto at = name.rfind(STAGING_INFIX);
  if (at == std::string_view::npos || !is_ascii_digits(name.substr(at + STAGING_INFIX.size()))) {
    return std::nullopt;
  }
  std::string_view target = name.substr(0, at);
  if (target.empty() || target == "." || target == "..") return std::nullopt;
  return std::string(target);
}

// "{stem}-{n}" with the target's extension: a photo name beside a target that is taken.
std::string numbered_beside(const std::string& target, unsigned n) {
  auto extension = extension_of(target);
  return fmt::format("{}-{}{}", stem_of(target), n, extension ? "." + *extension : "");
}

// Finishes what an apply cut short left in the folder: each staged file goes to its target when
// that is free, else to the first free numbered name beside it, so that every photo is under a
// photo name again. All targets are taken before any numbered name, which could be a target.
Status finish_staged(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> staged;  // (staged name, target)
  {
    platform::FolderListing listing;
    if (platform::list_folder(dir, listing) != 0) return {};  // whoever lists it next answers why
    for (const auto& entry : listing.entries) {
      auto target = staged_target(entry.name);
      if (!target) continue;
      auto info = platform::file_info(fs::path(dir) / entry.name, platform::Follow::no);
      if (!info ||
          !(info->type == platform::FileType::regular || info->type == platform::FileType::link)) {
        continue;
      }
      staged.emplace_back(entry.name, std::move(*target));
    }
  }
  std::sort(staged.begin(), staged.end());
  std::vector<std::pair<std::string, std::string>> blocked;
  for (auto& [name, target] : staged) {
    const std::string from = fs::path(dir) / name;
    int err = move_no_replace(from, fs::path(dir) / target);
    if (err == EEXIST) {
      blocked.emplace_back(from, std::move(target));
    } else if (err != 0 && err != ENOENT) {
      return fail("recover {}: {}", path_text(from), errno_text(err));
    }
  }
  for (const auto& [from, target] : blocked) {
    for (unsigned n = 1;; ++n) {
      int err = move_no_replace(from, fs::path(dir) / numbered_beside(target, n));
      if (err == EEXIST) continue;
      if (err != 0 && err != ENOENT)
        return fail("recover {}: {}", path_text(from), errno_text(err));
      break;
    }
  }
  return {};
}

}  // namespace

std::string clean_rename_prefix(std::string_view prefix) {
  std::string_view text = trim_white_space(prefix);
  auto is_joiner = [](char c) { return c == ' ' || c == '-' || c == '_'; };
  while (!text.empty() && is_joiner(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_joiner(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string renamed_file_name(std::string_view stem, std::string_view extension,
                              std::string_view clean_prefix, uint32_t number, uint32_t pad) {
  std::string_view kept = stem;
  std::string number_text = fmt::format("{:0>{}}", number, pad);
  std::string new_stem;
  if (!clean_prefix.empty()) {
    // An ending this rename wrote before ("_Smith_0042") is replaced, not stacked.
    std::string marker = fmt::format("_{}_", clean_prefix);
    auto at = kept.rfind(marker);
    if (at != std::string_view::npos && is_ascii_digits(kept.substr(at + marker.size()))) {
      kept = kept.substr(0, at);
    }
    new_stem = fmt::format("{}_{}_{}", kept, clean_prefix, number_text);
  } else {
    new_stem = fmt::format("{}_{}", kept, number_text);
  }
  if (extension.empty()) return new_stem;
  return fmt::format("{}.{}", new_stem, extension);
}

std::string staging_name(const RenamePlan& step, size_t position) {
  return fmt::format("{}{}{}", step.to, STAGING_INFIX, position);
}

Result<std::vector<RenamePlan>> plan_rename(std::string dir, std::string prefix, uint32_t start,
                                            uint32_t pad) {
  if (pad > MAX_RENAME_PAD) {
    return fail("pad {} is too wide: at most {} digits are allowed", pad, MAX_RENAME_PAD);
  }
  auto st = stat_path(dir);
  if (!st || !st->directory) return fail("folder not found: {}", shown_path(dir));
  {
    std::lock_guard lock(staging_mutex());
    if (auto finished = finish_staged(dir); !finished) return finished.failure();
  }

  platform::FolderListing listing;
  if (int err = platform::list_folder(dir, listing)) return fail(errno_text(err));
  std::vector<std::string> names;
  for (auto& entry : listing.entries) {
    if (is_photo_file(fs::path(dir) / entry.name)) names.push_back(std::move(entry.name));
  }
  // One folder, so path order is the byte order of the names.
  std::stable_sort(names.begin(), names.end());

  std::string clean_prefix = clean_rename_prefix(prefix);
  std::vector<RenamePlan> plan;
  plan.reserve(names.size());
  uint32_t counter = start;
  for (const std::string& name : names) {
    std::string stem = stem_of(name);
    if (!is_valid_utf8(stem)) stem.clear();
    std::string extension = extension_of(name).value_or("");
    std::string new_name = renamed_file_name(stem, extension, clean_prefix, counter, pad);
    plan.push_back(
        RenamePlan{path_text(fs::path(dir) / name), path_text(fs::path(dir) / new_name)});
    ++counter;  // wraps past 4294967295 to 0
  }
  return plan;
}

Result<uint32_t> apply_rename(std::vector<RenamePlan> plan) {
  std::lock_guard lock(staging_mutex());
  // Staged names lie beside the targets; what an earlier apply left there goes first.
  std::vector<std::string> folders;
  for (const RenamePlan& step : plan) {
    fs::path parent = fs::path(step.to).parent_path();
    std::string folder = parent.empty() ? std::string(".") : parent.native();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(std::move(folder));
    }
  }
  for (const std::string& folder : folders) {
    if (auto finished = finish_staged(folder); !finished) return finished.failure();
  }
  // Every file leaves its name before any target is taken, so names may move round in a cycle.
  for (size_t i = 0; i < plan.size(); ++i) {
    if (int err = move_no_replace(plan[i].from, staging_name(plan[i], i))) {
      auto cause = err == ENOENT ? unnamable_file_cause(plan[i].from) : std::nullopt;
      return fail("stage {}: {}", shown_path(plan[i].from), cause.value_or(errno_text(err)));
    }
  }
  for (size_t i = 0; i < plan.size(); ++i) {
    if (int err = move_no_replace(staging_name(plan[i], i), plan[i].to)) {
      return fail("finalize {}: {}", shown_path(plan[i].to), errno_text(err));
    }
  }
  return static_cast<uint32_t>(plan.size());
}

}  // namespace snapvale
