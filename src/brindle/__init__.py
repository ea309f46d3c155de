"""brindle: data interchange tools."""
