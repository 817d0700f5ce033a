#!/usr/bin/python3
"""Velmora-bot's media extractor worker.

Serves extraction requests over standard input and output, one JSON document per line:

  request:  {"id": 7, "url": "...", "options": {...}, "process": true}
  answer:   {"id": 7, "ok": true, "info": {...}}
  download: {"id": 8, "url": "...", "options": {..., "outtmpl": ...}, "download": true}
  progress: {"id": 8, "progress": {"status": "downloading", "_percent_str": "42.0%", ...}} (as it happens)
  answer:   {"id": 8, "ok": true, "info": {"id": ..., "title": ...}, "files": ["/path/written", ...]}
            {"id": 7, "ok": false, "error": {"kind": "...", "message": "...", "download_error": true}}
  log line: {"log": "warning", "message": "..."}

The first line written is {"ready": true, "version": "..."} once the extractor is imported, or
{"ready": false, "error": "..."} when it cannot be. `options` holds the extractor's own option names;
`extractor_args` may be given as {"youtube": ["player_client=web", ...]}. Nothing but these lines ever
reaches standard output: the extractor's own printing goes to the log lines, and anything else written
to the output descriptor ends up on standard error.
"""

import contextlib
import ipaddress
import json
import os
import re
import socket
import sys
import time
import traceback

# The request option that marks a fetch starting from a user's link: {"public": [addresses]}, where the
# list names loopback addresses that tests let stand for public hosts.
PUBLIC_ONLY = "_velmora_public_only"
PRIVATE_LINK_REFUSED = "Este link aponta para um endereço local ou de rede privada e não é permitido."


def _protocol_stream():
    # Keep a private copy of the real output for answers, then point descriptor 1 (and sys.stdout) at
    # standard error so that stray prints, from Python or from native code, never corrupt the protocol.
    answers = os.fdopen(os.dup(1), "w", encoding="utf-8", newline="\n")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return answers


ANSWERS = _protocol_stream()


def send(document):
    ANSWERS.write(json.dumps(document, ensure_ascii=False, default=str, separators=(",", ":")))
    ANSWERS.write("\n")
    ANSWERS.flush()


class ProtocolLogger:
    """The extractor's logger: its messages travel as log lines."""

    def debug(self, message):
        # The extractor sends its screen output through debug with a "[debug] " prefix only in verbose
        # mode; everything else is progress chatter that nobody reads.
        pass

    def info(self, message):
        pass

    def warning(self, message):
        send({"log": "warning", "message": str(message)})

    def error(self, message):
        send({"log": "error", "message": str(message)})


def classify(message):
    # The extractor ends many errors with "Confirm you are on the latest version": not a bot challenge.
    text = message.lower().replace("confirm you are on the latest version", "")
    if "sign in to confirm" in text or "not a bot" in text or "confirm you" in text:
        return "bot_challenge"
    if "needs to be reloaded" in text:
        return "page_reload"
    if "requested format is not available" in text or "use --list-formats" in text:
        return "format_unavailable"
    if "unsupported url" in text:
        return "unsupported"
    if ("unavailable" in text or "private video" in text or "has been removed" in text
            or "http error 404" in text or "http error 410" in text):
        return "unavailable"
    if ("unable to download" in text or "urlopen error" in text or "timed out" in text
            or "connection" in text or "name or service not known" in text or "http error" in text):
        return "network"
    return "extractor"


class AddressGuard:
    """Checks every address the extractor is about to connect to for one request. The extractor's
    connections take their addresses from socket.getaddrinfo at connect time, so wrapping it checks the
    address actually connected to, for the first request and for every redirect, and a name that resolves
    differently the second time gains nothing."""

    def __init__(self, policy):
        self.public = set((policy or {}).get("public") or []) if isinstance(policy, dict) else set()
        self.refused = []

    def allows(self, address):
        text = str(address).split("%", 1)[0]
        if text in self.public:
            return True
        try:
            ip = ipaddress.ip_address(text)
        except ValueError:
            return False
        if ip.version == 6 and ip.ipv4_mapped is not None:
            ip = ip.ipv4_mapped
            if str(ip) in self.public:
                return True
        return ip.is_global and not ip.is_multicast

    @contextlib.contextmanager
    def installed(self):
        original = socket.getaddrinfo

        def checked(host, port, *args, **kwargs):
            answers = original(host, port, *args, **kwargs)
            allowed = [answer for answer in answers if self.allows(answer[4][0])]
            if not allowed:
                self.refused.extend(answer[4][0] for answer in answers)
                raise socket.gaierror(socket.EAI_NONAME, PRIVATE_LINK_REFUSED)
            return allowed

        socket.getaddrinfo = checked
        try:
            yield self
        finally:
            socket.getaddrinfo = original


def add_request_headers(ydl, info):
    """A probe skips the extractor's processing, which is where formats get the request headers their
    URLs need (user agent, referer); add them so that the player can send them."""
    calc = getattr(ydl, "_calc_headers", None)
    if not isinstance(info, dict) or calc is None:
        return
    for fmt in [info] + [f for f in info.get("formats") or [] if isinstance(f, dict)]:
        if fmt.get("url") or fmt is not info:
            try:
                fmt["http_headers"] = calc(dict(info, **fmt))
            except Exception:
                pass


def extractor_args(value):
    """{"youtube": ["player_client=web", "po_token=web.gvs+X"]} -> the extractor's nested form."""
    if not isinstance(value, dict):
        return value
    result = {}
    for key, entries in value.items():
        if isinstance(entries, dict):
            result[key] = entries
            continue
        args = {}
        for entry in entries or []:
            name, sep, text = str(entry).partition("=")
            if not sep:
                continue
            args.setdefault(name.strip(), []).extend(part for part in text.split(",") if part != "")
        result[key] = args
    return result


# Progress records are sent at most this often (a fetch calls the hook for every chunk), and always at the
# end of each file.
PROGRESS_INTERVAL = 0.5
PROGRESS_FIELDS = ("status", "_percent_str", "_speed_str", "_eta_str", "downloaded_bytes", "total_bytes",
                   "total_bytes_estimate")
ANSI_ESCAPE = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
SUMMARY_FIELDS = ("id", "title", "ext", "duration", "extractor", "extractor_key", "webpage_url")


def progress_sender(request_id):
    last = {"at": 0.0}

    def hook(record):
        if not isinstance(record, dict):
            return
        status = record.get("status")
        now = time.monotonic()
        if status == "downloading" and now - last["at"] < PROGRESS_INTERVAL:
            return
        last["at"] = now
        fields = {}
        for name in PROGRESS_FIELDS:
            value = record.get(name)
            if isinstance(value, str):
                value = ANSI_ESCAPE.sub("", value).strip()
            if value is not None:
                fields[name] = value
        send({"id": request_id, "progress": fields})

    return hook


def written_files(info):
    """The files the extractor finally wrote for `info` (after merging and conversion), that exist."""
    files = []
    for entry in [info] + list(info.get("entries") or []) if isinstance(info, dict) else []:
        if not isinstance(entry, dict):
            continue
        for download in entry.get("requested_downloads") or []:
            path = download.get("filepath") if isinstance(download, dict) else None
            if path and os.path.isfile(path) and path not in files:
                files.append(path)
    return files


def download(request_id, url, options, guard, yt_dlp):
    options = dict(options, logger=ProtocolLogger(), noprogress=True,
                   progress_hooks=[progress_sender(request_id)])
    options.pop(PUBLIC_ONLY, None)
    options.setdefault("quiet", True)
    options.setdefault("no_warnings", True)
    with yt_dlp.YoutubeDL(options) as ydl:
        with guard.installed() if guard else contextlib.nullcontext():
            info = ydl.extract_info(url, download=True)
    info = info if isinstance(info, dict) else {}
    summary = {name: info.get(name) for name in SUMMARY_FIELDS if info.get(name) is not None}
    return summary, written_files(info)


def plain(info, ydl_class):
    if isinstance(info, dict) and "entries" in info and not isinstance(info["entries"], list):
        info = dict(info)
        info["entries"] = list(info["entries"] or [])
    return ydl_class.sanitize_info(info)


def main():
    try:
        import yt_dlp
        from yt_dlp.utils import DownloadError
    except Exception as error:  # the extractor is missing or broken
        send({"ready": False, "error": "%s: %s" % (type(error).__name__, error)})
        return 1
    send({"ready": True, "version": getattr(yt_dlp.version, "__version__", "")})

    # Building the extractor's object costs far more than a typical extraction, so one built for the same
    # options is reused. Never with a cookie file: that file is private to one request. The guard's marker
    # is part of the key, so a guarded request never reuses a connection that an unguarded one opened.
    reused = {"key": None, "ydl": None}

    def downloader(options):
        key = None if options.get("cookiefile") else json.dumps(options, sort_keys=True, default=str)
        if key is not None and key == reused["key"]:
            return reused["ydl"], False
        options = dict(options, logger=ProtocolLogger(), noprogress=True)
        options.pop(PUBLIC_ONLY, None)
        options.setdefault("quiet", True)
        options.setdefault("no_warnings", True)
        ydl = yt_dlp.YoutubeDL(options)
        if key is None:
            return ydl, True
        if reused["ydl"] is not None:
            reused["ydl"].__exit__(None, None, None)
        reused["key"], reused["ydl"] = key, ydl
        return ydl, False

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        request_id = None
        ydl, close = None, False
        guard = None
        try:
            request = json.loads(line)
            request_id = request.get("id")
            options = dict(request.get("options") or {})
            if PUBLIC_ONLY in options:
                guard = AddressGuard(options[PUBLIC_ONLY])
            if "extractor_args" in options:
                options["extractor_args"] = extractor_args(options["extractor_args"])
            if request.get("download"):
                summary, files = download(request_id, request["url"], options, guard, yt_dlp)
                send({"id": request_id, "ok": True, "info": summary, "files": files})
                continue
            ydl, close = downloader(options)
            process = bool(request.get("process", True))
            with guard.installed() if guard else contextlib.nullcontext():
                info = ydl.extract_info(request["url"], download=False, process=process)
            if not process:
                add_request_headers(ydl, info)
            info = plain(info, yt_dlp.YoutubeDL)
            if close:
                ydl.__exit__(None, None, None)
                close = False
            send({"id": request_id, "ok": True, "info": info})
        except Exception as error:
            if close:
                ydl.__exit__(None, None, None)
            if guard is not None and guard.refused:
                send({"log": "warning", "message": "Conexão recusada para link de usuário: %s é local ou de rede "
                      "privada." % ", ".join(sorted(set(guard.refused)))})
                send({"id": request_id, "ok": False, "error": {
                    "kind": "private_address", "message": PRIVATE_LINK_REFUSED, "download_error": False}})
                continue
            message = str(error) or type(error).__name__
            # Before the answer, so that the program finds it on standard error when it reads the answer.
            if not isinstance(error, DownloadError):
                traceback.print_exc(file=sys.stderr)
                sys.stderr.flush()
            send({"id": request_id, "ok": False, "error": {
                "kind": classify(message),
                "message": message,
                "download_error": isinstance(error, DownloadError),
            }})
    return 0


if __name__ == "__main__":
    sys.exit(main())
