// Move-only owners of libgit2's handles, and the text of libgit2's last error.
#pragma once

#include <git2.h>

#include <memory>
#include <string>

namespace nimbo {

template <class T, void (*Free)(T*)>
struct GitFree {
  void operator()(T* handle) const { Free(handle); }
};
template <class T, void (*Free)(T*)>
using GitHandle = std::unique_ptr<T, GitFree<T, Free>>;

using GitIndex = GitHandle<git_index, git_index_free>;
using GitStatusList = GitHandle<git_status_list, git_status_list_free>;
using GitRemote = GitHandle<git_remote, git_remote_free>;
using GitReference = GitHandle<git_reference, git_reference_free>;
using GitSignature = GitHandle<git_signature, git_signature_free>;
using GitCommit = GitHandle<git_commit, git_commit_free>;
using GitTree = GitHandle<git_tree, git_tree_free>;
using GitOdb = GitHandle<git_odb, git_odb_free>;
using GitOdbStream = GitHandle<git_odb_stream, git_odb_stream_free>;
using GitConfig = GitHandle<git_config, git_config_free>;
using GitConfigIterator = GitHandle<git_config_iterator, git_config_iterator_free>;
using GitReferenceIterator = GitHandle<git_reference_iterator, git_reference_iterator_free>;

/// A git_buf that libgit2 filled, disposed of with the owner.
struct GitBuffer {
  git_buf value = GIT_BUF_INIT;
  GitBuffer() = default;
  GitBuffer(const GitBuffer&) = delete;
  GitBuffer& operator=(const GitBuffer&) = delete;
  ~GitBuffer() { git_buf_dispose(&value); }
  std::string str() const { return value.ptr ? std::string(value.ptr, value.size) : ""; }
};

/// The message of libgit2's last error on this thread, or a general text when there is none.
inline std::string GitErrorText() {
  const git_error* e = git_error_last();
  return e && e->message ? std::string(e->message) : std::string("unknown git error");
}

/// 40 lower-case hexadecimal digits.
inline std::string OidText(const git_oid& id) {
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof text, &id);
  return text;
}

}  // namespace nimbo
