#pragma once

// The keys under which callers register retry handlers on the HTTP client: an exact HTTP status, a status class
// and the class of a failed transfer.

namespace zel::http {

// An HTTP status; the values are the status numbers (401 is 401). Only the statuses the agent names are listed;
// any number from 100 to 599 may be used as a key.
namespace StatusCode {
enum Type : int {
  Continue = 100,
  Ok = 200,
  Created = 201,
  Accepted = 202,
  NoContent = 204,
  PartialContent = 206,
  MovedPermanently = 301,
  Found = 302,
  SeeOther = 303,
  NotModified = 304,
  TemporaryRedirect = 307,
  PermanentRedirect = 308,
  BadRequest = 400,
  Unauthorized = 401,
  Forbidden = 403,
  NotFound = 404,
  RequestTimeout = 408,
  Conflict = 409,
  Gone = 410,
  PreconditionFailed = 412,
  PayloadTooLarge = 413,
  RangeNotSatisfiable = 416,
  UnprocessableEntity = 422,
  TooManyRequests = 429,
  InternalServerError = 500,
  BadGateway = 502,
  ServiceUnavailable = 503,
  GatewayTimeout = 504,
};
}  // namespace StatusCode

// A status class: the status divided by 100, the remainder dropped.
namespace StatusCodeClass {
enum Type : int {
  Informational = 1,
  Success = 2,
  Redirection = 3,
  ClientError = 4,
  ServerError = 5,
};
}  // namespace StatusCodeClass

// The class of a failed transfer, from libcurl's result code (HttpClient::ExamineLayer4Errors).
namespace NetworkError {
enum Type : int {
  Other = 0,                        // anything else, a write error or a callback abort among them
  CouldNotResolveHost = 1,          // 6
  CouldNotResolveProxy = 2,         // 5
  CouldNotConnect = 3,              // 7
  CouldNotConnectHttps = 4,         // 35
  TimedOut = 5,                     // 28
  DisconnectedDuringUpload = 6,     // 55
  DisconnectedWithoutResponse = 7,  // 56, 52
  RewindFailed = 8,                 // 65
};
}  // namespace NetworkError

}  // namespace zel::http
