-- wrk script for the parse API benchmark: each connection posts the batch
-- files named after "--" in turn, all three formats, answers as NDJSON.
--   wrk -t2 -c2 -d10s -s api_parse.lua URL -- TOKEN batch1.json batch2.json ...
local requests = {}
local next_request = 0

function init(args)
  local token = args[1]
  for i = 2, #args do
    local f = assert(io.open(args[i], "rb"))
    local body = f:read("*a")
    f:close()
    requests[#requests + 1] = wrk.format("POST", "/api/v1/parse?response=ndjson",
      {["Authorization"] = "Bearer " .. token, ["Content-Type"] = "application/json"}, body)
  end
  -- Threads start at different batches, as the Python clients did.
  next_request = math.random(#requests) - 1
end

function request()
  next_request = next_request % #requests + 1
  return requests[next_request]
end
