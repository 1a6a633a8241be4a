#!/usr/bin/python3
"""A small S3-compatible test server for the sync tests.

It keeps objects in memory and speaks only what the sync providers use: GET,
PUT and DELETE of one object, path-style or virtual-hosted. Every request must
carry a valid AWS Signature Version 4 (header form), checked with botocore's
signer (Debian's python3-botocore), an implementation independent of ours;
the payload hash must match the body. PUT honours If-Match and
If-None-Match: * with 412 and answers with a strong ETag.

Faults are switched on through the control path "/_control/mode" (a PUT of a
JSON object, unsigned): {"put_status": 501} answers every PUT with 501,
{"put_not_implemented": true} with 400 and the error code NotImplemented,
{"weak_etags": true} gives weak ETags, {"put_conflicts": n} answers (after
"conflicts_after" more that go through, if given) the next
n conditional PUTs with 409. POST "/_control/reset" removes every object.
GET "/_control/objects" lists the objects
(key -> text) and GET "/_control/log" the requests seen (method, path,
signed headers, conditional headers).

Usage: s3_server.py --access-key AK --secret-key SK --region R --bucket B
         [--session-token T]
It listens on 127.0.0.1 on a free port and prints "PORT <n>" once ready.
"""

import argparse
import datetime
import hashlib
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.objects = {}  # (bucket, key) -> (bytes, etag)
        self.mode = {}
        self.log = []


def xml_error(code, message):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message></Error>'
            % (code, message)).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VelmoraS3Test/1"
    # Headers and body go out in two writes: without this, Nagle's algorithm
    # holds the body back until the client's delayed ACK (about 40 ms a GET).
    disable_nagle_algorithm = True

    def log_message(self, fmt, *a):  # quiet
        pass

    @property
    def state(self):
        return self.server.state

    def reply(self, status, body=b"", headers=None, content_type="application/xml"):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if body:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    # --- signature -------------------------------------------------------

    def verify(self, body):
        """None when the request is properly signed, else (status, code)."""
        args = self.state.args
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("AWS4-HMAC-SHA256 "):
            return 403, "AccessDenied"
        fields = {}
        for part in auth[len("AWS4-HMAC-SHA256 "):].split(","):
            k, _, v = part.strip().partition("=")
            fields[k] = v
        try:
            access_key, date, region, service, term = fields["Credential"].split("/")
            signed = fields["SignedHeaders"].split(";")
            signature = fields["Signature"]
        except (KeyError, ValueError):
            return 400, "AuthorizationHeaderMalformed"
        if access_key != args.access_key:
            return 403, "InvalidAccessKeyId"
        if region != args.region or service != "s3" or term != "aws4_request":
            return 400, "AuthorizationHeaderMalformed"
        amz_date = self.headers.get("X-Amz-Date", "")
        try:
            when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ")
        except ValueError:
            return 403, "AccessDenied"
        if date != amz_date[:8] or abs((datetime.datetime.utcnow() - when).total_seconds()) > 900:
            return 403, "RequestTimeTooSkewed"
        for required in ("host", "x-amz-date", "x-amz-content-sha256"):
            if required not in signed:
                return 403, "AccessDenied"
        # Every x-amz-* header sent must be signed, as S3 requires.
        for name in self.headers.keys():
            if name.lower().startswith("x-amz-") and name.lower() not in signed:
                return 403, "AccessDenied"
        declared = self.headers.get("X-Amz-Content-Sha256", "")
        if declared != "UNSIGNED-PAYLOAD" and declared != hashlib.sha256(body).hexdigest():
            return 400, "XAmzContentSHA256Mismatch"
        if args.session_token and self.headers.get("X-Amz-Security-Token") != args.session_token:
            return 403, "InvalidToken"
        headers = {}
        for name in signed:
            values = self.headers.get_all(name)
            if values is None:
                return 403, "AccessDenied"
            headers[name] = ",".join(values)
        request = AWSRequest(method=self.command, url="http://" + self.headers["Host"] + self.path,
                             headers=headers, data=body)
        request.context["timestamp"] = amz_date
        signer = S3SigV4Auth(Credentials(args.access_key, args.secret_key, args.session_token or None),
                             "s3", args.region)
        canonical = signer.canonical_request(request)
        expected = signer.signature(signer.string_to_sign(request, canonical), request)
        if expected != signature:
            return 403, "SignatureDoesNotMatch"
        return None

    # --- addressing ------------------------------------------------------

    def locate(self):
        """(bucket, key) of the request, or None."""
        host = self.headers.get("Host", "")
        bucket = self.state.args.bucket
        path = unquote(self.path.split("?", 1)[0])
        if host.startswith(bucket + "."):
            return bucket, path.lstrip("/")
        parts = path.lstrip("/").split("/", 1)
        if len(parts) == 2 and parts[0] == bucket and parts[1]:
            return bucket, parts[1]
        return None

    # --- control ---------------------------------------------------------

    def control(self, body):
        st = self.state
        if self.command == "PUT" and self.path == "/_control/mode":
            with st.lock:
                st.mode = json.loads(body or b"{}")
            return self.reply(204)
        if self.command == "POST" and self.path == "/_control/reset":
            with st.lock:
                st.objects.clear()
            return self.reply(204)
        if self.command == "GET" and self.path == "/_control/objects":
            with st.lock:
                out = {k: v[0].decode("utf-8", "replace") for (b, k), v in st.objects.items()}
            return self.reply(200, json.dumps(out).encode(), content_type="application/json")
        if self.command == "GET" and self.path == "/_control/log":
            with st.lock:
                out = list(st.log)
            return self.reply(200, json.dumps(out).encode(), content_type="application/json")
        return self.reply(404)

    # --- requests --------------------------------------------------------

    def handle_any(self):
        body = self.read_body()
        if self.path.startswith("/_control/"):
            return self.control(body)
        st = self.state
        fail = self.verify(body)
        auth = self.headers.get("Authorization", "")
        signed = auth.split("SignedHeaders=", 1)[1].split(",", 1)[0] if "SignedHeaders=" in auth else ""
        with st.lock:
            st.log.append({"method": self.command, "path": self.path, "signed": signed,
                           "if_match": self.headers.get("If-Match"),
                           "if_none_match": self.headers.get("If-None-Match"),
                           "status": fail[0] if fail else None})
        if fail:
            return self.reply(fail[0], xml_error(fail[1], "request refused"))
        where = self.locate()
        if where is None:
            return self.reply(404, xml_error("NoSuchBucket", "no such bucket"))
        if self.command == "GET":
            with st.lock:
                obj = st.objects.get(where)
                weak = st.mode.get("weak_etags")
            if obj is None:
                return self.reply(404, xml_error("NoSuchKey", "no such key"))
            etag = ("W/" if weak else "") + obj[1]
            return self.reply(200, obj[0], {"ETag": etag}, content_type="application/json")
        if self.command == "DELETE":
            with st.lock:
                st.objects.pop(where, None)
            return self.reply(204)
        if self.command == "PUT":
            if_match = self.headers.get("If-Match")
            if_none = self.headers.get("If-None-Match")
            with st.lock:
                mode = st.mode
                if mode.get("put_status"):
                    status = int(mode["put_status"])
                    return self.reply(status, xml_error("NotImplemented" if status == 501 else "Refused", "refused"))
                if mode.get("put_not_implemented"):
                    return self.reply(400, xml_error("NotImplemented",
                                                     "A header you provided implies functionality that is not implemented"))
                if (if_match or if_none) and mode.get("put_conflicts", 0) > 0:
                    if mode.get("conflicts_after", 0) > 0:
                        mode["conflicts_after"] -= 1
                    else:
                        mode["put_conflicts"] -= 1
                        return self.reply(409, xml_error("ConditionalRequestConflict", "conflicting write"))
                current = st.objects.get(where)
                if if_none is not None and (if_none.strip() != "*" or current is not None):
                    return self.reply(412, xml_error("PreconditionFailed", "If-None-Match"))
                if if_match is not None and (current is None or current[1] != if_match.strip()):
                    return self.reply(412, xml_error("PreconditionFailed", "If-Match"))
                etag = '"%s"' % hashlib.md5(body).hexdigest()
                st.objects[where] = (body, etag)
            return self.reply(200, headers={"ETag": etag})
        return self.reply(405, xml_error("MethodNotAllowed", "method not allowed"))

    do_GET = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any
    do_HEAD = handle_any
    do_POST = handle_any


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--access-key", required=True)
    p.add_argument("--secret-key", required=True)
    p.add_argument("--region", default="us-east-1")
    p.add_argument("--bucket", required=True)
    p.add_argument("--session-token", default="")
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = State(args)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
