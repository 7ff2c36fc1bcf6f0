-- wrk script: POST one realistic event (about 300 bytes of JSON) per request,
-- or, with arguments after "--", the body read from the file named first
-- (a batch of events) with the Content-Encoding named second (if any); and
-- print one machine-readable summary line at the end.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = string.format(
  '{"aa":%d,"ab":1234567890123,"ad":37,"ae":120,"af":2,"ag":2988507,' ..
  '"ah":"FR","ai":"www.example-shop.fr","aj":88231,"ak":4,"al":1,"am":30211,' ..
  '"an":0.0125,"ao":"5f1c2a9e-7d41-4c3b-9a8e-2b6f0d1e3c4a","ap":771234,"aq":0.0093,"ar":3,' ..
  '"extra":"padding to a realistic size for a web event"}', os.time())

init = function(args)
  if args[1] then
    local f = assert(io.open(args[1], "rb"))
    wrk.body = f:read("*a")
    f:close()
  end
  if args[2] then wrk.headers["Content-Encoding"] = args[2] end
end

done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  io.write(string.format("RESULT rps=%.0f p50_us=%d p99_us=%d errors=%d non2xx=%d requests=%d\n",
    summary.requests / secs, latency:percentile(50), latency:percentile(99),
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout,
    summary.errors.status, summary.requests))
end
