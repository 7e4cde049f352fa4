// The seam between the exchanges that cross the network and an archive of them (the WARC
// writer): an exchange tells a recorder what it sent and received, record by record, and the
// recorder keeps what an archive needs. While archiving is off there is no recorder, and the
// exchanges copy nothing.
//
// One record is open at a time: request_sent and response_head open one, body_bytes adds to it,
// end_record writes it. A record that is never ended (its transfer failed) is dropped when the
// next one opens. An HTTP transaction makes a request record and then a response record; an FTP
// download opens its record with an empty head and ends it as a resource.
//
// Layer: transfer. State: the run's recorder, none until the program driver installs one.
// Nothing here blocks beyond what a recorder does itself.
#pragma once

#include <cstddef>
#include <string_view>

#include "exits.h"

struct ip_address;

enum record_kind { RECORD_REQUEST, RECORD_RESPONSE, RECORD_RESOURCE };

// What the end of a record says about it.
struct record_summary {
  record_kind kind = RECORD_REQUEST;
  const char *url = nullptr;           // the URL text of the exchange
  const ip_address *peer = nullptr;    // where it went; null through a proxy or when unknown
  const char *content_type = nullptr;  // a response's Content-Type, or null
  int status_code = 0;                 // a response's status; 0 otherwise
  const char *location = nullptr;      // a response's redirection target, or null
};

// The operations of one recorder; `ctx` is the recorder's own. A null member skips its step.
struct recorder_ops {
  const char *name;
  // The request head has gone out as `head`: opens a request record with it (the body follows
  // through body_bytes). ST_OK, ST_WARC_TEMP_OPEN_FAILED or ST_WARC_TEMP_WRITE_FAILED.
  retr_status (*request_sent)(void *ctx, std::string_view head);
  // A response head arrived as `head`: opens a response record with it ahead of the payload
  // (empty for an FTP download). The same results as request_sent.
  retr_status (*response_head)(void *ctx, std::string_view head);
  // Bytes of the open record's payload exactly as they crossed the wire (a chunked body with its
  // framing); false, with errno set, when they could not be kept.
  bool (*body_bytes)(void *ctx, const char *data, size_t size);
  // Ends the open record and writes it to the archive: ST_OK or ST_WARC_WRITE_FAILED.
  retr_status (*end_record)(void *ctx, const record_summary &summary);
};

struct recorder {
  const recorder_ops *ops;
  void *ctx;
};

// The calls the exchanges make. A null recorder or member does nothing and succeeds.
retr_status record_request_sent(const recorder *rec, std::string_view head);
retr_status record_response_head(const recorder *rec, std::string_view head);
bool record_body_bytes(const recorder *rec, const char *data, size_t size);
retr_status record_end(const recorder *rec, const record_summary &summary);

// The run's recorder: null while archiving is off. `rec` must outlive its installation; null
// uninstalls it.
const recorder *run_recorder();
void set_run_recorder(const recorder *rec);
