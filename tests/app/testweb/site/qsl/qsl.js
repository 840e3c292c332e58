// qsl
