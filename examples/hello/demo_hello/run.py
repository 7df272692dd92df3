def run(**kwargs):
    return {"message": "Hello from pemrox-agent", "session_id": kwargs.get("session_id")}
