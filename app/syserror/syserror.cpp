/*
 * Turns error numbers, error codes and caught exceptions into short texts a user can read. The
 * number switch is the base: the error-code overload passes the values of system and generic codes
 * to it, and the exception overload sorts by dynamic type and sends system errors down the same
 * path. The functions share no state and need no order of calls.
 */
#include "app/syserror/syserror.hpp"

#include <cerrno>
#include <filesystem>
#include <new>
#include <stdexcept>

namespace syserror {

std::string Explain(int err) {
  // Two names with the same value cannot both be cases. On Linux EWOULDBLOCK equals EAGAIN and
  // ENOTSUP equals EOPNOTSUPP, so adding either would not compile there.
  switch (err) {
    case ENOSPC:
      return "the disk is full";
    case EDQUOT:
      return "the disk quota is used up";
    case ENOENT:
      return "it does not exist";
    case EACCES:
    case EPERM:
      return "this program is not allowed to use it";
    case EROFS:
      return "it is on a read-only file system";
    case EISDIR:
      return "it is a directory";
    case ENOTDIR:
      return "a part of the path is not a directory";
    case EEXIST:
      return "it exists already";
    case ENOTEMPTY:
      return "the directory is not empty";
    case ENAMETOOLONG:
      return "the name is too long";
    case ELOOP:
      return "the path has too many symbolic links";
    case EMFILE:
    case ENFILE:
      return "too many files are open";
    case ENOMEM:
      return "there is not enough memory";
    case EIO:
      return "the disk reported a read or write error";
    case EFBIG:
      return "the file is too large";
    case EXDEV:
      return "it is on another file system";
    case EBUSY:
      return "it is in use";
    case ETXTBSY:
      return "it is a program that is running";
    case EINVAL:
      return "the request does not apply to it";
    case EBADF:
      return "the file is not open";
    case EADDRINUSE:
      return "the address is in use by another program";
    case EADDRNOTAVAIL:
      return "the address is not one of this machine";
    case ECONNREFUSED:
      return "the connection was refused";
    case ECONNRESET:
    case EPIPE:
      return "the other side closed the connection";
    case ETIMEDOUT:
      return "there was no answer in time";
    case ENETUNREACH:
    case EHOSTUNREACH:
      return "the network cannot reach it";
    case ENODEV:
    case ENXIO:
      return "the device does not exist";
    case EAGAIN:  // also what a thread that cannot be started answers
      return "the system has no room for it now (too many threads or processes); try again";
    case EOPNOTSUPP:
      return "the file system or device does not support it";
    default:
      return "the system refused it (error " + std::to_string(err) + ")";
  }
}

std::string Explain(const std::error_code& code) {
  // Other categories number their errors in their own way: a 2 from one of them would read as
  // ENOENT, "it does not exist", if it reached the switch.
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return Explain(code.value());
  }
  return "the operation failed (error " + std::to_string(code.value()) + ")";
}

std::string Describe(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return Explain(ENOMEM);
  // filesystem_error derives from system_error, so it has to be tested first; after the
  // system_error test the path would be lost.
  if (const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    const std::string why = Explain(fs->code());
    // For an operation on two paths, such as a rename, the text names the first path alone.
    return fs->path1().empty() ? why : fs->path1().string() + ": " + why;
  }
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) return Explain(sys->code());
  if (dynamic_cast<const std::length_error*>(&e))
    return "a size is larger than this program can hold";
  // What std::stoi and its kin throw, among others.
  if (dynamic_cast<const std::out_of_range*>(&e))
    return "a value is out of the range this program handles";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "a value could not be read";
  // The text of e.what() is dropped here, so a caller that wants it in the log must write it there
  // itself.
  return "an unexpected internal fault; please report it with the log";
}

}  // namespace syserror
