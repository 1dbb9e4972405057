-- Small translation POSTs carrying what the box's gateway passes on (the user header and the
-- login cookie); every system gets the same bytes. done() prints the figures as one JSON line.
wrk.method = "POST"
wrk.body = '{"text":"The quick brown fox jumps over the lazy dog.","source":"en","target":"fr"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-QV-User-ID"] = "bench-user"
wrk.headers["Cookie"] = "session=bench-0123456789abcdef; lang=en"

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    'WRKJSON {"duration_us":%d,"requests":%d,"bytes":%d,"errors_connect":%d,' ..
    '"errors_read":%d,"errors_write":%d,"errors_timeout":%d,"errors_status":%d,' ..
    '"latency_p50_us":%d,"latency_p90_us":%d,"latency_p99_us":%d,"latency_mean_us":%.1f,' ..
    '"latency_max_us":%d}\n',
    summary.duration, summary.requests, summary.bytes, e.connect, e.read, e.write, e.timeout,
    e.status, latency:percentile(50), latency:percentile(90), latency:percentile(99),
    latency.mean, latency.max))
end
