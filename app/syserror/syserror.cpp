#include "app/syserror/syserror.hpp"

#include <cerrno>

namespace syserror {

std::string Explain(int err) {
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
    default:
      return "the system refused it (error " + std::to_string(err) + ")";
  }
}

}  // namespace syserror
